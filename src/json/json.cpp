// Writers, the parsed-value reader and the shared refusal texts.

#include "json/json.h"

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "json/refusal.h"
#include "util/text.h"

namespace json::detail {

// ---- Refusal texts ----------------------------------------------------------

std::string float_text(double v) {
    // Shortest digits that read back exactly, written out positionally.
    char buf[64];
    // With a format and no precision, to_chars writes the shortest digits that read back exactly,
    // in d.ddde±XX form. 64 bytes are ample for any double.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    std::string out;
    if (!sci.empty() && sci[0] == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    // Non-finite values stop here with the sign kept, so negative infinity becomes "-inf" and a
    // not-a-number becomes "NaN" or "-NaN".
    if (sci == "inf" || sci == "nan") return out + (sci == "inf" ? "inf" : "NaN");
    // Splits the mantissa digits, without the point, from the exponent: "1.5e-03" gives digits
    // "15" and exponent -3.
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
    int point = exp + 1;  // digits before the decimal point
    // The layout depends on where the point falls. For 1.5e-03 the point is -2, giving "0.", two
    // zeros and "15", i.e. "0.0015".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<size_t>(point) - digits.size(), '0');
        out += ".0";
    } else {
        // Otherwise the point splits the digits, so 1.5e+00 gives "1.5".
        out += digits.substr(0, static_cast<size_t>(point));
        out.push_back('.');
        out += digits.substr(static_cast<size_t>(point));
    }
    return out;
}

std::string describe_float(double v) { return "floating point `" + float_text(v) + "`"; }

std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char buf[16];
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\0':
                out += "\\0";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else if (c == 0xC2 && i + 1 < s.size() &&
                           static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
                    // C1 control characters are not printable either.
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
                    out += buf;
                    ++i;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

// Got "x" with names a and b gives "unknown variant `x`, expected `a` or `b`". With a, b and c it
// says "expected one of `a`, `b`, `c`"; with a single name, just "expected `a`".
std::string unknown_variant(std::string_view got, std::span<const std::string_view> names) {
    auto quoted = [](std::string& out, std::string_view name) {
        out.push_back('`');
        out.append(name);
        out.push_back('`');
    };
    std::string out = "unknown variant ";
    quoted(out, got);
    if (names.empty()) return out.append(", there are no variants");
    out.append(", expected ");
    if (names.size() > 2) out.append("one of ");
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out.append(names.size() == 2 ? " or " : ", ");
        quoted(out, names[i]);
    }
    return out;
}

// Words for type and value errors. Kinds not listed give an empty word, since records and enums
// bring their own wording.
std::string_view scalar_word(Kind k) {
    switch (k) {
        case Kind::Bool:
            return "a boolean";
        case Kind::U16:
            return "u16";
        case Kind::U32:
            return "u32";
        case Kind::U64:
            return "u64";
        case Kind::Text:
            return "a string";
        case Kind::List:
            return "a sequence";
        default:
            return "";
    }
}

// Any kind other than U16 and U32 gets the 64-bit limit.
uint64_t unsigned_max(Kind k) {
    switch (k) {
        case Kind::U16:
            return UINT16_MAX;
        case Kind::U32:
            return UINT32_MAX;
        default:
            return UINT64_MAX;
    }
}

// Narrows without a check, so the caller must first compare with unsigned_max, as read_unsigned
// does.
void store_unsigned(Kind k, void* p, uint64_t n) {
    switch (k) {
        case Kind::U16:
            *static_cast<uint16_t*>(p) = static_cast<uint16_t>(n);
            break;
        case Kind::U32:
            *static_cast<uint32_t*>(p) = static_cast<uint32_t>(n);
            break;
        default:
            *static_cast<uint64_t*>(p) = n;
            break;
    }
}

// Index of the first equal name, or -1 when none matches, an empty list included.
long find_variant(std::string_view s, std::span<const std::string_view> names) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == s) return static_cast<long>(i);
    return -1;
}

// ---- Writers ------------------------------------------------------------------

namespace {

void write_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    // Texts from outside (tool output) may hold stray bytes; the document
    // must stay readable, so they become U+FFFD.
    std::string repaired;
    // Validity is checked first so valid text is not copied. Invalid bytes go through utf8_lossy
    // before any escaping.
    if (!tovrin::is_valid_utf8(s)) {
        repaired = tovrin::utf8_lossy(s);
        s = repaired;
    }
    out.push_back('"');
    // Bytes that need no escape are not copied one at a time. start marks the first pending byte,
    // and each run is appended in one go before an escape and at the end.
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        switch (c) {
            case '"':
                esc = "\\\"";
                break;
            case '\\':
                esc = "\\\\";
                break;
            case '\b':
                esc = "\\b";
                break;
            case '\f':
                esc = "\\f";
                break;
            case '\n':
                esc = "\\n";
                break;
            case '\r':
                esc = "\\r";
                break;
            case '\t':
                esc = "\\t";
                break;
            default:
                // Printable ASCII and every byte from 0x80 up pass through unchanged, DEL
                // included.
                if (c >= 0x20) continue;
        }
        out.append(s, start, i - start);
        if (esc) {
            out += esc;
        } else {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
        start = i + 1;
    }
    out.append(s, start, s.size() - start);
    out.push_back('"');
}

class Writer {
  public:
    explicit Writer(bool pretty) : pretty_(pretty) {}

    // Writes one value by its descriptor, recursing into optionals, lists and records. Output
    // builds up in out_, with indentation taken from depth_.
    void value(const TypeDesc& t, const void* p) {
        void* mp = const_cast<void*>(p);  // accessors are shared with the readers
        switch (t.kind) {
            case Kind::Bool:
                out_ += *static_cast<const bool*>(p) ? "true" : "false";
                break;
            case Kind::U16:
                number(*static_cast<const uint16_t*>(p));
                break;
            case Kind::U32:
                number(*static_cast<const uint32_t*>(p));
                break;
            case Kind::U64:
                number(*static_cast<const uint64_t*>(p));
                break;
            case Kind::Text:
                write_string(out_, *static_cast<const std::string*>(p));
                break;
            case Kind::Optional:
                if (t.has(p))
                    value(*t.inner, t.get(mp));
                else
                    out_ += "null";
                break;
            case Kind::List: {
                size_t n = t.size(p);
                // Empty lists and records are closed at once, so pretty output never holds an
                // empty indented line.
                if (n == 0) {
                    out_ += "[]";
                    break;
                }
                open('[');
                for (size_t i = 0; i < n; ++i) {
                    next_item(i == 0);
                    value(*t.inner, t.at(mp, i));
                }
                close(']');
                break;
            }
            case Kind::Record: {
                Record r = t.record();
                if (r.fields.empty()) {
                    out_ += "{}";
                    break;
                }
                open('{');
                bool first = true;
                for (const Field& f : r.fields) {
                    next_item(first);
                    first = false;
                    write_string(out_, f.key);
                    // In pretty mode, a record with one field "a" holding 1 becomes "{", newline,
                    // two spaces, "\"a\": 1", newline, "}".
                    out_ += pretty_ ? ": " : ":";
                    value(*f.type, f.member(mp));
                }
                close('}');
                break;
            }
            case Kind::Enum: {
                Enum e = t.enumeration();
                // Relies on enum_get returning an index within names.
                write_string(out_, e.names[t.enum_get(p)]);
                break;
            }
        }
    }

    std::string take() { return std::move(out_); }

  private:
    void number(uint64_t v) {
        char buf[24];
        // 24 bytes hold the 20 digits of the largest 64-bit value.
        auto res = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, res.ptr);
    }
    // open raises the depth and close lowers it before indenting, so a closing bracket lines up
    // with the line that opened it.
    void open(char c) {
        out_.push_back(c);
        ++depth_;
    }
    void next_item(bool first) {
        if (!first) out_.push_back(',');
        if (pretty_) {
            out_.push_back('\n');
            out_.append(depth_ * 2, ' ');
        }
    }
    void close(char c) {
        --depth_;
        if (pretty_) {
            out_.push_back('\n');
            out_.append(depth_ * 2, ' ');
        }
        out_.push_back(c);
    }

    bool pretty_;
    size_t depth_ = 0;
    std::string out_;
};

// ---- Parsed-value reader ---------------------------------------------------

std::string describe(const nlohmann::json& v) {
    using V = nlohmann::json::value_t;
    // Names what was found in error texts. A discarded value reads as null.
    switch (v.type()) {
        case V::null:
            return "null";
        case V::boolean:
            return describe_bool(v.get<bool>());
        case V::number_unsigned:
            return describe_unsigned(v.get<uint64_t>());
        case V::number_integer:
            return describe_signed(v.get<int64_t>());
        case V::number_float:
            return describe_float(v.get<double>());
        case V::string:
            return describe_string(v.get_ref<const std::string&>());
        case V::array:
            return "sequence";
        case V::object:
            return "map";
        case V::binary:
            return "byte array";
        case V::discarded:
            break;
    }
    return "null";
}

class ValueReader {
  public:
    explicit ValueReader(std::string& error) : error_(error) {}

    // Fills the object at p from a parsed value by its descriptor. On the first mismatch the
    // message goes to error_ and false returns up through every level. Whatever was filled before
    // stays in place.
    bool read(const TypeDesc& t, void* p, const nlohmann::json& v) {
        switch (t.kind) {
            case Kind::Bool:
                if (!v.is_boolean()) return type_error(v, scalar_word(t.kind));
                *static_cast<bool*>(p) = v.get<bool>();
                return true;
            case Kind::U16:
            case Kind::U32:
            case Kind::U64:
                return read_unsigned(t.kind, p, v);
            case Kind::Text:
                if (!v.is_string()) return type_error(v, scalar_word(t.kind));
                *static_cast<std::string*>(p) = v.get_ref<const std::string&>();
                return true;
            case Kind::Optional:
                // Null clears the optional. Any other value creates the inner value and reads into
                // it, so a failed inner read leaves the optional set.
                if (v.is_null()) {
                    t.reset(p);
                    return true;
                }
                return read(*t.inner, t.emplace(p), v);
            case Kind::List:
                if (!v.is_array()) return type_error(v, scalar_word(t.kind));
                // Items are appended in order to the list as it stands, and one bad item stops the
                // read.
                for (const auto& item : v)
                    if (!read(*t.inner, t.append(p), item)) return false;
                return true;
            case Kind::Record:
                return read_record(t.record(), p, v);
            case Kind::Enum:
                return read_enum(t, p, v);
        }
        return false;
    }

  private:
    // Stores the message and returns false, so each check can return its result directly.
    bool fail(std::string text) {
        error_ = std::move(text);
        return false;
    }
    bool type_error(const nlohmann::json& v, std::string_view expected) {
        return fail(invalid_type(describe(v), expected));
    }

    // For u16, 65535 is stored, while 70000 and -1 fail as invalid values. A float such as 1.0
    // fails as a type error, since only integer kinds are taken.
    bool read_unsigned(Kind k, void* p, const nlohmann::json& v) {
        uint64_t n;
        if (v.is_number_unsigned()) {
            n = v.get<uint64_t>();
        } else if (v.is_number_integer()) {
            int64_t i = v.get<int64_t>();
            if (i < 0) return fail(invalid_value(describe_signed(i), scalar_word(k)));
            n = static_cast<uint64_t>(i);
        } else {
            return type_error(v, scalar_word(k));
        }
        if (n > unsigned_max(k)) return fail(invalid_value(describe_unsigned(n), scalar_word(k)));
        store_unsigned(k, p, n);
        return true;
    }

    bool read_record(const Record& r, void* p, const nlohmann::json& v) {
        if (v.is_object()) {
            // Keys that name no field are ignored. If two fields share a key, only the first is
            // filled.
            std::vector<bool> seen(r.fields.size(), false);
            // A parsed object keeps its keys sorted; members are taken in that order.
            for (const auto& [key, item] : v.items()) {
                for (size_t i = 0; i < r.fields.size(); ++i) {
                    if (r.fields[i].key != key) continue;
                    seen[i] = true;
                    if (!read(*r.fields[i].type, r.fields[i].member(p), item)) return false;
                    break;
                }
            }
            for (size_t i = 0; i < r.fields.size(); ++i) {
                const Field& f = r.fields[i];
                // A missing field fails only when it is required and not optional. Other missing
                // fields keep the value they had.
                if (!seen[i] && f.presence == Presence::required && f.type->kind != Kind::Optional)
                    return fail(missing_field(f.key));
            }
            return true;
        }
        // An array fills the fields by position. With three fields, an array of two fails only if
        // the third is required, and an array of four fails after the three are read.
        if (v.is_array()) {
            for (size_t i = 0; i < r.fields.size(); ++i) {
                const Field& f = r.fields[i];
                if (i < v.size()) {
                    if (!read(*f.type, f.member(p), v[i])) return false;
                } else if (f.presence == Presence::required) {
                    return fail(invalid_length(i, struct_length_word(r.name, r.fields.size())));
                }
            }
            if (v.size() > r.fields.size())
                return fail(invalid_length(v.size(), "fewer elements in array"));
            return true;
        }
        return type_error(v, struct_word(r.name));
    }

    bool read_enum(const TypeDesc& t, void* p, const nlohmann::json& v) {
        Enum e = t.enumeration();
        const std::string* name = nullptr;
        if (v.is_string()) {
            name = &v.get_ref<const std::string&>();
        } else if (v.is_object()) {
            // An enum comes either as its name or as a map with exactly one key, the name, whose
            // value must be null. "A" and {"A": null} both read, while {"A": 1} is a type error
            // asking for unit.
            if (v.size() != 1) return fail(invalid_value("map", "map with a single key"));
            name = &v.begin().key();
        } else {
            return type_error(v, "string or map");
        }
        long idx = find_variant(*name, e.names);
        // The name is looked up before the map value is checked, so an unknown name is reported
        // first.
        if (idx < 0) return fail(unknown_variant(*name, e.names));
        if (v.is_object() && !v.begin().value().is_null())
            return type_error(v.begin().value(), "unit");
        t.enum_set(p, static_cast<size_t>(idx));
        return true;
    }

    std::string& error_;
};

}  // namespace

std::string write(const TypeDesc& type, const void* value, bool pretty) {
    Writer w(pretty);
    w.value(type, value);
    return w.take();
}

// A fresh reader for each call; error is written only when the read fails.
bool read_value(const TypeDesc& type, void* out, const nlohmann::json& value, std::string& error) {
    return ValueReader(error).read(type, out, value);
}

}  // namespace json::detail
