// A small JSON value, reader and string writer: what a record line needs
// (objects, arrays, strings, integers, booleans, null), nothing more.
#ifndef RECORD_JSON_H
#define RECORD_JSON_H

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace record::json {

struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Value> items;                          // Array
    std::vector<std::pair<std::string, Value>> fields;  // Object, in order

    // Out of line, where Value is complete: a pair of an incomplete Value
    // cannot be destroyed in the class's own body (clang's libstdc++ check).
    Value();
    Value(const Value &);
    Value(Value &&) noexcept;
    Value &operator=(const Value &);
    Value &operator=(Value &&) noexcept;
    ~Value();

    const Value *get(std::string_view key) const;
    std::optional<long> integer() const;
    std::string string_or(std::string_view fallback = "") const;
};

// The whole of `text` as one value; nothing and *error when it is not.
std::optional<Value> parse(std::string_view text, std::string *error);

// `s` as a JSON string, quotes included.
std::string quote(std::string_view s);

}  // namespace record::json

#endif
