// A library to preload into scribelet (LD_PRELOAD) that makes libcurl behave
// as one older than 7.85.0: curl_easy_setopt answers CURLE_UNKNOWN_OPTION for
// CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR and passes every
// other option on to the real libcurl.
#define CURL_DISABLE_TYPECHECK  // curl.h would make curl_easy_setopt a macro
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

using SetOption = CURLcode (*)(CURL*, CURLoption, ...);

SetOption realSetOption() {
  static const SetOption real = reinterpret_cast<SetOption>(dlsym(RTLD_NEXT, "curl_easy_setopt"));
  return real;
}

}  // namespace

extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (option == CURLOPT_PROTOCOLS_STR || option == CURLOPT_REDIR_PROTOCOLS_STR) return CURLE_UNKNOWN_OPTION;
  const SetOption real = realSetOption();
  if (real == nullptr) return CURLE_FAILED_INIT;
  // The one argument's type follows from the option's number, as libcurl
  // itself reads it.
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = real(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = real(handle, option, va_arg(args, void*));  // data and function pointers alike
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = real(handle, option, va_arg(args, curl_off_t));
  } else {
    rc = real(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}
