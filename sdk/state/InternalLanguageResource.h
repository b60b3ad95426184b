#pragma once
// Translated texts, looked up by key and language, then by key and English, then the key itself.
// Read by the game's thread (translations), the report task's timers (notices) and written by the
// shutdown-policy answer on an HTTP worker, so the map is guarded by the object's own lock.
#include <map>
#include <mutex>
#include <string>

namespace sdk {

class InternalLanguageResource {
public:
    // Keys are the text key, "." and the language code ("orlix_view_do_not_show_week.ko").
    using Texts = std::map<std::string, std::wstring>;

    // Replaces the whole map by the six default texts.
    void loadDefaults();

    // The text of key.language, else of key.en, else the key itself as wide text. Exact,
    // case-sensitive lookups.
    std::wstring translate(const std::string& key, const std::string& language) const;

    // Adds text under key.language unless an entry is already there (the first text stays);
    // logs the update either way.
    void update(const std::string& key, const std::string& language, const std::wstring& text);

    // A copy of the whole map.
    Texts texts() const;

private:
    mutable std::mutex mutex_;
    Texts texts_;
};

}  // namespace sdk
