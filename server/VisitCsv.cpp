/*
 * Turns a stored visit into a CSV row with the same 28 columns as its header. The header is visit,
 * time, the 21 line columns, actions, three stopped_at columns and received_at. LineFields scans
 * the stored JSON line once with a small reader of its own, filling a fixed array laid out like
 * the header's middle columns. appendVisitCsvRow writes visit and time, then that array in order,
 * then received_at, so rows stay aligned only while kLineColumns, kStoppedKeys and the header's
 * literal list agree. A line with any syntax error gives all 25 fields empty rather than a partial
 * row.
 */
#include "server/VisitCsv.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "history/CsvField.h"

namespace vek::history {

namespace {

// The line's own fields, in the columns' order; the visit (derived for a line written before the
// chain), the UTC time and received_at come from the server.
constexpr std::array<std::string_view, 21> kLineColumns{"journal",
                                                        "seq",
                                                        "station",
                                                        "utc_offset",
                                                        "identifier",
                                                        "hardware_type",
                                                        "tool_version",
                                                        "port",
                                                        "stable_name",
                                                        "firmware_before",
                                                        "firmware_after",
                                                        "profile",
                                                        "block",
                                                        "block_before",
                                                        "block_after",
                                                        "result",
                                                        "reason",
                                                        "error",
                                                        "duration_s",
                                                        "operator",
                                                        "tool"};
// Read inside stopped_at, in the order of the stopped_step, stopped_packet and stopped_packets
// columns.
constexpr std::array<std::string_view, 3> kStoppedKeys{"step", "packet", "packets"};
// The fields array is laid out as the 21 line columns (0–20), then actions at 21, then
// stopped_at's three at 22–24, 25 in all.
constexpr std::size_t kActions = kLineColumns.size();
constexpr std::size_t kStopped = kActions + 1;
constexpr std::size_t kFieldCount = kStopped + kStoppedKeys.size();
// skip recurses once per level, so this bound makes an over-nested value fail the line rather than
// run the stack out.
constexpr int kDeepest = 64;  // nesting a stored line may have before it is taken as malformed

// Returns N when the name is absent, so callers compare the result with the array's size.
template <std::size_t N>
std::size_t indexOf(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name)
            return i;
    return N;
}

// One code point to 1–4 UTF-8 bytes. For example U+00E3 gives 0xC0|(0xE3>>6) = 0xC3, then
// 0x80|(0xE3&0x3F) = 0xA3. Callers pass at most 0x10FFFF, the largest a surrogate pair can make.
void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

// The stored line read once, front to back, keeping the text of the fields the rows show: a
// string as it is, a number or true/false as written, null or a nested value as nothing. Read
// without building a document, since an export reads every line there is. A line that is not
// one JSON object leaves every field empty.
class LineFields {
  public:
    // Resetting the whole array drops the fields already filled before a failure, so a row is
    // never half a line.
    explicit LineFields(std::string_view json) : at_(json.data()), end_(at_ + json.size()) {
        if (!readLine())
            fields = {};
    }
    std::array<std::string, kFieldCount> fields;

  private:
    // Unknown keys and a stopped_at that is not an object are skipped. Anything but whitespace
    // after the closing brace fails the whole line.
    bool readLine() {
        return readObject([this](std::string_view key) {
                   // indexOf yields kActions, the array's size, for a key that is not a line
                   // column.
                   if (const std::size_t column = indexOf(kLineColumns, key); column < kActions)
                       return readScalar(fields[column]);
                   if (key == "actions")
                       return readActions();
                   if (key == "stopped_at" && peek() == '{')
                       return readObject([this](std::string_view stopped) {
                           const std::size_t i = indexOf(kStoppedKeys, stopped);
                           return i < kStoppedKeys.size() ? readScalar(fields[kStopped + i])
                                                          : skip(1);
                       });
                   return skip(0);
               }) &&
               (space(), at_ == end_);
    }

    // The actions' names, apart by spaces.
    bool readActions() {
        // An actions value that is not an array is skipped, and the field stays empty.
        if (peek() != '[')
            return skip(0);
        std::string& actions = fields[kActions];
        actions.clear();
        ++at_;
        if (take(']'))
            return true;
        bool first = true;
        do {
            std::string name;
            // A non-string element is skipped but still counts as an empty name: ["a", 1, "b"]
            // gives "a", then " ", then " b", that is "a  b".
            if (peek() == '"' ? !readString(name) : !skip(1))
                return false;
            actions += first ? name : ' ' + name;
            first = false;
        } while (take(','));
        return take(']');
    }

    // member is called after each key's colon and must consume that key's value. An empty object
    // is accepted; a missing comma, colon or closing brace fails.
    template <typename Member>
    bool readObject(const Member& member) {
        if (!take('{'))
            return false;
        if (take('}'))
            return true;
        do {
            std::string key;
            if (!readString(key) || !take(':') || !member(std::string_view(key)))
                return false;
        } while (take(','));
        return take('}');
    }

    // null gives an empty field. A nested value is skipped and also leaves the field empty. A bare
    // token is kept as written if it is true or false or ends in a digit: 12.5 or -3e2 stays as it
    // is, abc fails.
    bool readScalar(std::string& out) {
        out.clear();
        const char next = peek();
        if (next == '"')
            return readString(out);
        if (next == '{' || next == '[')
            return skip(1);
        const char* start = at_;
        while (at_ < end_ && (std::isalnum(static_cast<unsigned char>(*at_)) || *at_ == '-' ||
                              *at_ == '+' || *at_ == '.'))
            ++at_;
        const std::string_view token(start, std::size_t(at_ - start));
        if (token == "null")
            return true;
        if (token.empty() || (token != "true" && token != "false" &&
                              !(std::isdigit(static_cast<unsigned char>(token.back())))))
            return false;
        out = token;
        return true;
    }

    // depth counts nesting from the top-level value. Objects pass each key's value one level
    // deeper, so the 65th level fails.
    bool skip(int depth) {
        if (depth > kDeepest)
            return false;
        std::string ignored;
        switch (peek()) {
            case '{':
                return readObject([&](std::string_view) { return skip(depth + 1); });
            case '[':
                ++at_;
                if (take(']'))
                    return true;
                do
                    if (!skip(depth + 1))
                        return false;
                while (take(','));
                return take(']');
            default:
                return readScalar(ignored);
        }
    }

    // Raw bytes from 0x80 up are copied as they are, so UTF-8 text passes through unchanged. A raw
    // control character, an unknown escape or a string that runs off the end fails.
    bool readString(std::string& out) {
        if (!take('"'))
            return false;
        while (at_ < end_) {
            const char c = *at_++;
            if (c == '"')
                return true;
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ == end_)
                return false;
            switch (*at_++) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u':
                    if (!readEscapedCode(out))
                        return false;
                    break;
                default:
                    return false;
            }
        }
        return false;
    }

    // After "\u": a character, or two escapes making one beyond the first plane.
    bool readEscapedCode(std::string& out) {
        char32_t code = 0;
        if (!readHex(code))
            return false;
        // Six bytes are the room for the backslash, the u and four hex digits.
        if (code >= 0xD800 && code < 0xDC00 && end_ - at_ >= 6 && at_[0] == '\\' && at_[1] == 'u') {
            at_ += 2;
            char32_t low = 0;
            if (!readHex(low))
                return false;
            code = low >= 0xDC00 && low < 0xE000
                       ? 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00)
                       : 0xFFFD;
        } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;  // half of a pair
        }
        appendUtf8(out, code);
        return true;
    }

    // Exactly four hex digits; code accumulates into what it holds, so callers start it at zero.
    bool readHex(char32_t& code) {
        if (end_ - at_ < 4)
            return false;
        for (int i = 0; i < 4; ++i) {
            const char c = *at_++;
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return false;
            code = code * 16 + char32_t(digit);
        }
        return true;
    }

    // Only JSON's four whitespace characters are skipped.
    void space() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r'))
            ++at_;
    }
    // '\0' at the end matches no expected character, so every take fails there.
    char peek() {
        space();
        return at_ < end_ ? *at_ : '\0';
    }
    bool take(char c) {
        if (peek() != c)
            return false;
        ++at_;
        return true;
    }

    // at_ only moves forward. A failed read may leave it mid-value, which does not matter, since a
    // failure abandons the whole line.
    const char* at_;
    const char* end_;
};

}  // namespace

// 2 + 21 + 5 = 28 names, matching what appendVisitCsvRow writes. The second list names the two
// columns that each row fills with time().
void appendVisitCsvHeader(CsvWriter& csv) {
    std::vector<std::string_view> columns{"visit", "time"};
    columns.insert(columns.end(), kLineColumns.begin(), kLineColumns.end());
    for (const std::string_view column :
         {"actions", "stopped_step", "stopped_packet", "stopped_packets", "received_at"})
        columns.push_back(column);
    csv.header(columns, {"time", "received_at"});
}

void appendVisitCsvRow(CsvWriter& csv, const StoredVisit& visit) {
    // Found once: duration_s sits at index 18 and is written as a number; every other field is
    // written as text.
    static const std::size_t kDuration = std::size_t(
        std::find(kLineColumns.begin(), kLineColumns.end(), "duration_s") - kLineColumns.begin());
    // The stored line is viewed, not copied. LineFields reads it only while being built, and its
    // fields are its own strings.
    const LineFields line(std::string_view(visit.line.constData(), std::size_t(visit.line.size())));
    csv.own(visit.visit).time(visit.time);
    for (std::size_t i = 0; i < line.fields.size(); ++i)
        if (i == kDuration)
            csv.number(line.fields[i]);
        else
            csv.text(line.fields[i]);
    csv.time(visit.receivedAt).endRow();
}

}  // namespace vek::history
