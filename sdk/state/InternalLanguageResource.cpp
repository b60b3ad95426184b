/*
 * Keeps the translated texts in one map under a lock: a built-in English and Korean set is put in
 * whole, later texts only fill keys that are still free, and lookups fall back step by step to the
 * key.
 */
#include "sdk/state/InternalLanguageResource.h"

#include "sdk/log/Log.h"
#include "sdk/base/Utf8.h"

namespace sdk {

void InternalLanguageResource::loadDefaults() {
    Texts defaults{
        {"orlix_view_do_not_show_today.en", L"Don't show again today"},
        {"orlix_view_do_not_show_today.ko", L"오늘은 그만!"},
        {"orlix_view_do_not_show_week.en", L"Do not show this again for 7 Days"},
        {"orlix_view_do_not_show_week.ko", L"7일 동안 그만"},
        {"orlix_data_over_immersion_message.en",
         L"You have played for {hours} hour(s). Please be warned that excessive gameplay may cause "
         L"problems in your daily life."},
        {"orlix_data_over_immersion_message.ko",
         L"게임을 플레이한 지 {hours} 시간이 지났습니다. 과도한 게임이용은 정상적인 일상생활에 지장을 줄 수 "
         L"있습니다."},
    };
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock is declared after the map, so it is released first and the old texts are freed
    // outside it. Texts added by update() before this call are lost.
    texts_.swap(defaults);
}

std::wstring InternalLanguageResource::translate(const std::string& key, const std::string& language) const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = texts_.find(key + "." + language);
        if (it != texts_.end()) return it->second;
        // For example, "orlix_view_do_not_show_week" with "fr" finds no ".fr" entry and returns
        // the ".en" text. Placeholders such as {hours} come back unfilled.
        it = texts_.find(key + ".en");
        if (it != texts_.end()) return it->second;
    }
    // Keys are UTF-8; decoding keeps a non-ASCII key readable (ASCII is unchanged).
    return Util::fromUtf8(key);
}

void InternalLanguageResource::update(const std::string& key, const std::string& language,
                                      const std::wstring& text) {
    const std::string fullKey = key + "." + language;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.emplace(fullKey, text);  // an entry already present keeps its text
    }
    LOG_DEBUG << "    language updated : key = " << fullKey << ", translated = " << text;
}

InternalLanguageResource::Texts InternalLanguageResource::texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
}

}  // namespace sdk
