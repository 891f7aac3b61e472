#include "json.h"

#include <cstdio>
#include <cstdlib>

namespace record::json {

Value::Value() = default;
Value::Value(const Value &) = default;
Value::Value(Value &&) noexcept = default;
Value &Value::operator=(const Value &) = default;
Value &Value::operator=(Value &&) noexcept = default;
Value::~Value() = default;

const Value *Value::get(std::string_view key) const
{
    for (const auto &[k, v] : fields)
        if (k == key) return &v;
    return nullptr;
}

std::optional<long> Value::integer() const
{
    if (kind != Kind::Number) return std::nullopt;
    const long n = static_cast<long>(number);
    if (static_cast<double>(n) != number) return std::nullopt;
    return n;
}

std::string Value::string_or(std::string_view fallback) const
{
    return kind == Kind::String ? text : std::string(fallback);
}

namespace {

// Deep enough for a record; a hostile line cannot exhaust the stack.
constexpr int kMaxDepth = 32;

struct Reader {
    std::string_view s;
    size_t at = 0;
    std::string error;

    void blank()
    {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\r' || s[at] == '\n')) ++at;
    }
    bool fail(const char *why)
    {
        if (error.empty()) error = std::string(why) + " at character " + std::to_string(at + 1);
        return false;
    }
    bool literal(std::string_view word)
    {
        if (s.substr(at, word.size()) != word) return fail("an unknown word");
        at += word.size();
        return true;
    }
    static int hex(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    static void utf8(std::string &out, unsigned cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    bool string(std::string &out)
    {
        ++at;  // the opening quote
        while (at < s.size()) {
            const char c = s[at++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return fail("a control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at >= s.size()) break;
            const char e = s[at++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned cp = 0;
                for (int i = 0; i < 4; ++i) {
                    if (at >= s.size() || hex(s[at]) < 0) return fail("a bad \\u escape");
                    cp = cp * 16 + static_cast<unsigned>(hex(s[at++]));
                }
                if (cp >= 0xD800 && cp < 0xDC00 && s.substr(at, 2) == "\\u") {
                    unsigned low = 0;
                    at += 2;
                    for (int i = 0; i < 4; ++i) {
                        if (at >= s.size() || hex(s[at]) < 0) return fail("a bad \\u escape");
                        low = low * 16 + static_cast<unsigned>(hex(s[at++]));
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                utf8(out, cp);
                break;
            }
            default: return fail("a bad escape");
            }
        }
        return fail("a string that does not end");
    }
    bool value(Value &v, int depth)
    {
        if (depth > kMaxDepth) return fail("nesting too deep");
        blank();
        if (at >= s.size()) return fail("the end of the line where a value belongs");
        const char c = s[at];
        if (c == '{') {
            v.kind = Value::Kind::Object;
            ++at;
            blank();
            if (at < s.size() && s[at] == '}') return ++at, true;
            for (;;) {
                blank();
                if (at >= s.size() || s[at] != '"') return fail("a field name expected");
                std::string key;
                if (!string(key)) return false;
                blank();
                if (at >= s.size() || s[at] != ':') return fail("':' expected");
                ++at;
                Value item;
                if (!value(item, depth + 1)) return false;
                v.fields.emplace_back(std::move(key), std::move(item));
                blank();
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                if (at < s.size() && s[at] == '}') return ++at, true;
                return fail("',' or '}' expected");
            }
        }
        if (c == '[') {
            v.kind = Value::Kind::Array;
            ++at;
            blank();
            if (at < s.size() && s[at] == ']') return ++at, true;
            for (;;) {
                Value item;
                if (!value(item, depth + 1)) return false;
                v.items.push_back(std::move(item));
                blank();
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                if (at < s.size() && s[at] == ']') return ++at, true;
                return fail("',' or ']' expected");
            }
        }
        if (c == '"') {
            v.kind = Value::Kind::String;
            return string(v.text);
        }
        if (c == 't') return v.kind = Value::Kind::Bool, v.boolean = true, literal("true");
        if (c == 'f') return v.kind = Value::Kind::Bool, v.boolean = false, literal("false");
        if (c == 'n') return v.kind = Value::Kind::Null, literal("null");
        if (c == '-' || (c >= '0' && c <= '9')) {
            const size_t from = at;
            if (s[at] == '-') ++at;
            while (at < s.size() && ((s[at] >= '0' && s[at] <= '9') || s[at] == '.' || s[at] == 'e' ||
                                     s[at] == 'E' || s[at] == '+' || s[at] == '-'))
                ++at;
            const std::string digits(s.substr(from, at - from));
            char *end = nullptr;
            v.kind = Value::Kind::Number;
            v.number = std::strtod(digits.c_str(), &end);
            if (end == nullptr || *end != '\0') return fail("a bad number");
            return true;
        }
        return fail("an unexpected character");
    }
};

}  // namespace

std::optional<Value> parse(std::string_view text, std::string *error)
{
    Reader r{text, 0, {}};
    Value v;
    if (!r.value(v, 0)) {
        if (error) *error = r.error;
        return std::nullopt;
    }
    r.blank();
    if (r.at != text.size()) {
        r.fail("more after the value");
        if (error) *error = r.error;
        return std::nullopt;
    }
    return v;
}

std::string quote(std::string_view s)
{
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(c));
                out += esc;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

}  // namespace record::json
