// Feeds arbitrary bytes, in arbitrary piece sizes, through the request parser of the event-loop
// connections, checking its invariants: no request holds more than its line limit, no line is
// empty, holds CR LF or passes the line limit, the bytes kept never exceed those appended, and
// the keep-alive decision of every complete request is made without fault.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mvhttp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 65536) return 0;
    const size_t piece = 1 + data[0] * 16u;
    const int maxLines = 1 + data[1] % MV_HTTP_MAX_LINES;
    data += 2;
    size -= 2;
    constexpr size_t kMaxLine = 8192;
    MvHttpRequestParser parser(maxLines, kMaxLine);
    size_t appended = 0;
    for (size_t at = 0; at < size;) {
        const size_t n = piece < size - at ? piece : size - at;
        parser.Append(reinterpret_cast<const char*>(data + at), n);
        appended += n;
        at += n;
        for (;;) {
            const MvHttpParse r = parser.Parse();
            if (static_cast<int>(parser.Lines().size()) > maxLines) abort();
            for (const std::string& line : parser.Lines())
                if (line.empty() || line.size() > kMaxLine || line.find("\r\n") != std::string::npos) abort();
            if (parser.Pending() > appended) abort();
            if (r == MvHttpParse::TooManyLines || r == MvHttpParse::LineTooLong) return 0;
            if (r == MvHttpParse::NeedMore) break;
            (void)MvHttpWantsKeepAlive(parser.Lines());
            parser.Next();
        }
    }
    return 0;
}
