/*
 * Renders a JsonValue for debug output. Renderer visits the variant and writes each alternative as
 * Name(payload), and arrays and objects recurse through debug_render. Equality compares the
 * variants.
 */
#include "command/json_value.hpp"

#include "base/debug.hpp"
#include "base/float_text.hpp"

namespace plovan::command {
namespace {

struct Renderer {
  std::string& out;
  void operator()(const JsonNull&) const { out.append("Null"); }
  void operator()(bool b) const { debug::tuple(out, "Bool", b); }
  void operator()(std::uint64_t n) const { debug::tuple(out, "Number", n); }
  void operator()(std::int64_t n) const { debug::tuple(out, "Number", n); }
  void operator()(double d) const {
    out.append("Number(");
    append_shortest_float(out, d);
    out.push_back(')');
  }
  // The digits go in unquoted, so a big integer reads like any other Number.
  void operator()(const BigInteger& n) const {
    out.append("Number(");
    out.append(n.digits);
    out.push_back(')');
  }
  void operator()(const std::string& s) const { debug::tuple(out, "String", s); }
  void operator()(const JsonValue::Array& a) const {
    out.append("Array(");
    debug::write(out, a);
    out.push_back(')');
  }
  // Keys are quoted and members keep their stored order; each value recurses through debug_render.
  void operator()(const JsonValue::Object& o) const {
    out.append("Object({");
    for (std::size_t i = 0; i < o.size(); ++i) {
      if (i != 0) out.append(", ");
      debug::quoted(out, o[i].key);
      out.append(": ");
      debug_render(out, o[i].value);
    }
    out.append("})");
  }
};

}  // namespace

// Variant equality requires the same alternative as well as equal contents, so 1 held as uint64
// differs from 1.0 held as double.
bool JsonValue::operator==(const JsonValue& other) const { return value == other.value; }

void debug_render(std::string& out, const JsonValue& v) { std::visit(Renderer{out}, v.value); }

}  // namespace plovan::command
