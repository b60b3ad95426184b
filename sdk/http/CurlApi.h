#pragma once
// libcurl's API, safe to include after cpprest: cpprest's compatibility header defines `dllimport`
// (and on some versions `dllexport`) as nothing outside Windows, which breaks the linkage test in
// curl.h under clang. The two words are hidden while curl.h is read.
#pragma push_macro("dllimport")
#pragma push_macro("dllexport")
#undef dllimport
#undef dllexport
#include <curl/curl.h>
#pragma pop_macro("dllexport")
#pragma pop_macro("dllimport")
