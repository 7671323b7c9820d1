// Fuzzes the HTTP request parser (tokenizer, request line, header, the
// Accept-Language list) on bytes read from a pipe, and the language
// choices made from what it parsed.
#include "base/exception.h"
#include "base/socket.h"
#include "fuzz/fuzz_support.h"
#include "web/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::Fd fd = orv::fuzz::pipeHolding(orv::fuzz::bytesOf(data, size));
  orv::InputStream in(fd.get());
  try {
    // The pipe's writer is closed: the parser meets the end of input
    // instead of waiting, so no time-out is needed.
    orv::HTTPRequest request = orv::HTTPRequest::parse(in);
    const orv::AcceptLanguage& languages = request.acceptLanguage;
    if (languages.count() > orv::AcceptLanguage::kMaxEntries) std::abort();
    (void)languages.locales();
    for (const orv::LanguageEntry& e : languages.entries()) {
      (void)orv::localizedPath(request.URI, e.suffix());
      (void)e.languageText();
      (void)e.countryText();
    }
  } catch (const orv::Exception&) {
    // A malformed request is answered with an error; that is not a fault.
  }
  return 0;
}
