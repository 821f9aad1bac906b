// The text-form reader of records: object and array shapes, lists,
// optionals and enumerations over the lexer. Record-level refusals take the
// position reached after the record's closing bracket has been looked for.

#include "json/json.h"
#include "json/lexer.h"
#include "json/refusal.h"

namespace json::detail {
namespace {

// Each instance reads one document: it holds the cursor through Lexer and writes the final refusal
// text into the caller's string, so it is built fresh per call and never reused.
class TextReader : Lexer {
  public:
    TextReader(std::string_view text, std::string& error) : Lexer(text), error_(error) {}

    // Only whitespace may follow the top-level value; any other byte gives TrailingCharacters at a
    // position that includes that byte.
    bool document(const TypeDesc& t, void* p) {
        if (read(t, p)) {
            if (whitespace() == kEof) return true;
            peek_error(Code::TrailingCharacters);
        }
        // Both the failed read and the trailing-bytes refusal end here, so the caller's string
        // gets exactly one refusal, with its line and column.
        error_ = refusal();
        return false;
    }

  private:
    bool read(const TypeDesc& t, void* p) {
        switch (t.kind) {
            case Kind::Bool:
                return read_bool(p);
            case Kind::U16:
            case Kind::U32:
            case Kind::U64:
                return read_unsigned(t.kind, p);
            // Only a quoted string is accepted; a number or literal is read by invalid_type_here
            // so the refusal can describe it.
            case Kind::Text: {
                int c = whitespace();
                if (c == kEof) return peek_error(Code::EofValue);
                if (c != '"') return invalid_type_here(scalar_word(t.kind));
                ++i_;
                return string(*static_cast<std::string*>(p));
            }
            case Kind::Optional:
                // A leading 'n' is taken as null and clears the optional; any other value first
                // gets storage from emplace and is then read into it, so on failure the optional
                // is left holding a partial value.
                if (whitespace() == 'n') {
                    ++i_;
                    if (!ident("ull")) return false;
                    t.reset(p);
                    return true;
                }
                return read(*t.inner, t.emplace(p));
            case Kind::List:
                return read_list(t, p);
            case Kind::Record:
                return read_record(t.record(), p);
            case Kind::Enum:
                return read_enum(t, p);
        }
        // Reached only for a kind value outside the cases above; it returns false with no refusal
        // set.
        return false;
    }

    bool read_bool(void* p) {
        int c = whitespace();
        if (c == kEof) return peek_error(Code::EofValue);
        if (c == 't' || c == 'f') {
            ++i_;
            // ident checks the rest of the word, so "tru" or "falsy" are refused there and the
            // bool is left unchanged.
            if (!ident(c == 't' ? "rue" : "alse")) return false;
            *static_cast<bool*>(p) = c == 't';
            return true;
        }
        return invalid_type_here(scalar_word(Kind::Bool));
    }

    bool read_unsigned(Kind k, void* p) {
        int c = whitespace();
        if (c == kEof) return peek_error(Code::EofValue);
        // A leading '-' still goes to any_number so that "-1" is refused as an out-of-range value
        // rather than as a wrong type.
        if (c != '-' && !is_digit(c)) return invalid_type_here(scalar_word(k));
        Number num;
        if (!any_number(num)) return false;
        // These refusals have no enclosing bracket to look for, so fix() pins the position right
        // after the number. For a U16 field, 70000 is above unsigned_max, and the text names both
        // the integer and the expected word.
        if (num.kind == Number::F64) {
            custom(invalid_type(describe_float(num.f), scalar_word(k)));
            return fix();
        }
        if (num.kind == Number::I64) {
            custom(invalid_value(describe_signed(num.i), scalar_word(k)));
            return fix();
        }
        if (num.u > unsigned_max(k)) {
            custom(invalid_value(describe_unsigned(num.u), scalar_word(k)));
            return fix();
        }
        store_unsigned(k, p, num.u);
        return true;
    }

    // After "[" or after a value: is there a next element? 1 yes, 0 no, -1 refused.
    int next_element(bool& first) {
        auto refuse = [this](Code c) {
            peek_error(c);
            return -1;
        };
        int c = whitespace();
        // The "]" is left in place; read_list and end_list eat it, so one closing check serves
        // every caller.
        if (c == ']') return 0;
        if (c == kEof) return refuse(Code::EofList);
        // A comma is only legal between elements; a comma before the first element falls through
        // and the element read refuses it.
        if (c == ',' && !first) {
            ++i_;
            c = whitespace();
            if (c == ']') return refuse(Code::TrailingComma);
            if (c == kEof) return refuse(Code::EofValue);
            return 1;
        }
        if (!first) return refuse(Code::ExpectedListCommaOrEnd);
        first = false;
        return 1;
    }

    // The closing bracket of an array: "]" ends it; a comma or anything
    // else means more than the reader wanted.
    bool end_list() {
        int c = whitespace();
        // Also checked after record_elements stops early. For a two-field record given [1,2,3],
        // the comma after 2 is eaten, "3" follows, and the result is TrailingCharacters.
        if (c == ']') {
            ++i_;
            return true;
        }
        if (c == ',') {
            ++i_;
            return peek_error(whitespace() == ']' ? Code::TrailingComma : Code::TrailingCharacters);
        }
        return peek_error(c == kEof ? Code::EofList : Code::TrailingCharacters);
    }

    bool end_object() {
        int c = whitespace();
        if (c == '}') {
            ++i_;
            return true;
        }
        if (c == ',') return peek_error(Code::TrailingComma);
        return peek_error(c == kEof ? Code::EofObject : Code::TrailingCharacters);
    }

    // A record-level refusal takes its position after the closing bracket
    // has been looked for (and eaten when there).
    bool give_up_list() {
        // A syntax refusal already has its own position and keeps it; only value refusals from
        // custom() take the position past the bracket.
        if (!has_position()) {
            int c = whitespace();
            if (c == ']') {
                ++i_;
            } else if (c == ',') {
                ++i_;
                whitespace();
            }
            fix();
        }
        return false;
    }
    bool give_up_object() {
        if (!has_position()) {
            if (whitespace() == '}') ++i_;
            fix();
        }
        return false;
    }

    bool read_list(const TypeDesc& t, void* p) {
        int c = whitespace();
        if (c == kEof) return peek_error(Code::EofValue);
        if (c != '[') return invalid_type_here(scalar_word(Kind::List));
        // enter() refuses nesting at kMaxDepth and eats the bracket; depth_ is restored only on
        // the way out of a successful loop.
        if (!enter()) return false;
        bool first = true;
        for (;;) {
            int more = next_element(first);
            if (more < 0) return false;
            if (more == 0) break;
            if (!read(*t.inner, t.append(p))) return false;
        }
        --depth_;
        return end_list();
    }

    bool read_record(const Record& r, void* p) {
        int c = whitespace();
        if (c == kEof) return peek_error(Code::EofValue);
        if (c == '[') {
            if (!enter()) return false;
            // A record may come as an array of its fields in order or as an object keyed by field
            // names; depth_ is lowered before the closing check in both cases.
            bool ok = record_elements(r, p);
            --depth_;
            return ok ? end_list() : give_up_list();
        }
        if (c == '{') {
            if (!enter()) return false;
            bool ok = record_members(r, p);
            --depth_;
            return ok ? end_object() : give_up_object();
        }
        return invalid_type_here(struct_word(r.name));
    }

    bool record_elements(const Record& r, void* p) {
        bool first = true, ended = false;
        // A short array is accepted while the missing trailing fields are not required; the first
        // required field with no element gives invalid length k.
        for (size_t k = 0; k < r.fields.size(); ++k) {
            const Field& f = r.fields[k];
            if (!ended) {
                int more = next_element(first);
                if (more < 0) return false;
                if (more > 0) {
                    if (!read(*f.type, f.member(p))) return false;
                    continue;
                }
                ended = true;
            }
            if (f.presence == Presence::required)
                return custom(invalid_length(k, struct_length_word(r.name, r.fields.size())));
        }
        return true;
    }

    bool record_members(const Record& r, void* p) {
        // The first 64 fields are tracked in one bit mask. seen_more is allocated only for larger
        // records and indexed by the field number itself, so its first 64 entries stay unused.
        uint64_t seen = 0;
        std::vector<bool> seen_more;  // records with more than 64 keys
        if (r.fields.size() > 64) seen_more.assign(r.fields.size(), false);
        auto was_seen = [&](size_t k) { return k < 64 ? (seen >> k) & 1 : seen_more[k]; };
        auto mark = [&](size_t k) {
            if (k < 64)
                seen |= uint64_t{1} << k;
            else
                seen_more[k] = true;
        };
        bool first = true;
        for (;;) {
            int c = whitespace();
            if (c == '}') break;
            if (c == ',' && !first) {
                ++i_;
                c = whitespace();
            } else if (c != kEof) {
                if (!first) return peek_error(Code::ExpectedObjectCommaOrEnd);
                first = false;
            } else {
                return peek_error(Code::EofObject);
            }
            // Reached only after a comma, because a "}" seen first already left the loop at the
            // top.
            if (c == '}') return peek_error(Code::TrailingComma);
            if (c == kEof) return peek_error(Code::EofValue);
            if (c != '"') return peek_error(Code::KeyMustBeAString);
            ++i_;
            if (!string(key_)) return false;
            size_t k = 0;
            while (k < r.fields.size() && r.fields[k].key != key_) ++k;
            if (k < r.fields.size()) {
                // A repeated known key is refused before its value is read; a repeated unknown key
                // is skipped each time.
                if (was_seen(k)) return custom(duplicate_field(r.fields[k].key));
                mark(k);
                if (!colon() || !read(*r.fields[k].type, r.fields[k].member(p))) return false;
            } else {
                if (!colon() || !skip_value()) return false;
            }
        }
        for (size_t k = 0; k < r.fields.size(); ++k) {
            const Field& f = r.fields[k];
            // A required field whose type is Optional may be absent and keeps whatever the caller
            // stored before.
            if (!was_seen(k) && f.presence == Presence::required && f.type->kind != Kind::Optional)
                return custom(missing_field(f.key));
        }
        return true;
    }

    bool variant_name(const Enum& e, size_t& idx) {
        ++i_;  // the opening quotation mark
        if (!string(scratch_)) return false;
        long found = find_variant(scratch_, e.names);
        // An unknown name is refused at the position just past its closing quote.
        if (found < 0) {
            custom(unknown_variant(scratch_, e.names));
            return fix();
        }
        idx = static_cast<size_t>(found);
        return true;
    }

    bool read_enum(const TypeDesc& t, void* p) {
        Enum e = t.enumeration();
        size_t idx = 0;
        int c = whitespace();
        // Two shapes are accepted: a bare "Name", or an object with one "Name": null member.
        if (c == '"') {
            if (!variant_name(e, idx)) return false;
            t.enum_set(p, idx);
            return true;
        }
        if (c == kEof) return peek_error(Code::EofValue);
        if (c != '{') return peek_error(Code::ExpectedSomeValue);
        if (!enter()) return false;
        c = whitespace();
        if (c == kEof) return peek_error(Code::EofValue);
        if (c == '}') return peek_error(Code::ExpectedSomeValue);
        if (c != '"') return peek_error(Code::KeyMustBeAString);
        if (!variant_name(e, idx) || !colon()) return false;
        c = whitespace();
        if (c == kEof) return peek_error(Code::EofValue);
        if (c != 'n') return invalid_type_here("unit");
        ++i_;
        if (!ident("ull")) return false;
        --depth_;
        c = whitespace();
        // These use error() rather than peek_error(), so the position counts only the bytes
        // consumed and excludes the byte being looked at.
        if (c == kEof) return error(Code::EofObject);
        if (c != '}') return error(Code::ExpectedSomeValue);
        ++i_;
        t.enum_set(p, idx);
        return true;
    }

    std::string& error_;
    std::string key_;
};

}  // namespace

// Returns true on success; on failure `error` holds one refusal and `out` may be partly filled.
bool read_text(const TypeDesc& type, void* out, std::string_view text, std::string& error) {
    return TextReader(text, error).document(type, out);
}

}  // namespace json::detail
