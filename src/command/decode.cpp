/*
 * Turns the payload of one hub answer into a ServerMessage in two passes. First, a thread-local
 * Tape parses the JSON into a flat array of nodes plus a text store. Then Decoder walks that tape
 * by node index and fills the target type, choosing how to read each member type at compile time.
 * Every failure passes through fail(), which builds the detail text only when a DecodeFailure was
 * supplied. When decoding fails, failed_answer reads the payload into a fresh tape to find the
 * command's id, so that whoever waits for that answer still receives an Error.
 */
#include "command/decode.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <new>
#include <numeric>
#include <type_traits>
#include <utility>

#include "base/float_text.hpp"
#include "base/traits.hpp"
#include "command/json_reader.hpp"

namespace plovan::command {
namespace {

// Arrays of a fixed length on the wire.
template <class T>
inline constexpr bool is_fixed_v = is_std_array_v<T>;
// FixedArray counts as fixed as well, so both array kinds read through the length-checked branch
// of Decoder::read.
template <class T, std::size_t N>
inline constexpr bool is_fixed_v<FixedArray<T, N>> = true;

// Maps keyed by an 8-bit id, written as JSON objects with the ids as member names.
template <class T>
inline constexpr bool is_id_map_v = false;
// Only a std::map with a std::uint8_t key and the default comparator and allocator matches.
template <class V>
inline constexpr bool is_id_map_v<std::map<std::uint8_t, V>> = true;

// Reads a map key: decimal digits, optionally after one "+", with a value of at most 255.
std::optional<std::uint8_t> parse_id_key(std::string_view key) {
  if (key.starts_with('+')) key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  unsigned value = 0;
  // Leading zeros are accepted, so "+012", "012" and "12" all give 12. The check after each digit
  // stops at the first one that passes 255, so "256" and "99999999999" both fail before the value
  // can grow large.
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// Sorts object members by key in byte order; of repeated keys the later member stays.
// (An index sort rather than std::stable_sort: libstdc++ 12 frees stable_sort's scratch buffer in a
// way AddressSanitizer reports as an allocation mismatch.)
void settle_members(JsonValue::Object& members) {
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int c = members[a].key.compare(members[b].key);
    // Ties are broken by original index, so members with equal keys stay in input order within
    // their run.
    return c < 0 || (c == 0 && a < b);
  });
  JsonValue::Object settled;
  settled.reserve(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Example: keys b, a, b at indices 0, 1, 2 sort to a(1), b(0), b(2). b(0) is skipped because
    // b(2) follows it with the same key, which leaves a and then the later b.
    if (i + 1 < order.size() && members[order[i + 1]].key == members[order[i]].key) continue;
    settled.push_back(std::move(members[order[i]]));
  }
  members = std::move(settled);
}

template <class T>
std::string range_text() {
  // For std::uint8_t this gives "0..255"; the text becomes the detail of an out-of-range failure.
  return std::to_string(+std::numeric_limits<T>::min()) + ".." + std::to_string(+std::numeric_limits<T>::max());
}

// Walks the tape and fills the records. Every read returns false on failure, after recording
// the reason through one of the helpers at the bottom.
class Decoder {
 public:
  Decoder(const Tape& tape, DecodeFailure* failure) : tape_(tape), failure_(failure) {}

  template <class T>
  bool read(std::size_t i, T& out) {
    const Node& n = tape_[i];
    if constexpr (std::is_integral_v<T>) {
      return read_integer(n, out);
    } else if constexpr (std::is_floating_point_v<T>) {
      return read_float(n, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (n.type != NodeType::String) return wrong_type("string");
      out.assign(tape_.text(n));
      return true;
    } else if constexpr (std::is_same_v<T, Uuid>) {
      if (n.type != NodeType::String) return wrong_type("UUID string");
      auto id = parse_uuid(tape_.text(n));
      if (!id) return bad_uuid(tape_.text(n));
      out = *id;
      return true;
    } else if constexpr (std::is_same_v<T, JsonValue>) {
      return read_json(i, out);
    } else if constexpr (is_optional_v<T>) {
      if (n.type == NodeType::Null) {
        out.reset();
        return true;
      }
      // Any value other than null is read into a freshly emplaced T. If that read fails, the whole
      // decode fails with it.
      return read(i, out.emplace());
    } else if constexpr (is_vector_v<T>) {
      if (n.type != NodeType::Array) return wrong_type("array");
      out.clear();
      // Sizing to the element count first lets read_elements write through a plain pointer.
      out.resize(n.lo());
      return read_elements(i, out.data());
    } else if constexpr (is_fixed_v<T>) {
      if (n.type != NodeType::Array) return wrong_type("array");
      // A std::array or FixedArray needs exactly its own length: [1,2] read into one of length 3
      // fails with "array of 3".
      if (n.lo() != out.size()) return wrong_length("array", out.size());
      return read_elements(i, out.data());
    } else if constexpr (is_id_map_v<T>) {
      return read_id_map(i, out);
    } else if constexpr (is_variant_v<T>) {
      return read_union(i, out);
    } else if constexpr (IsRecord<T>) {
      return read_record(i, out);
    } else {
      static_assert(dependent_false_v<T>, "no JSON form for this member type");
    }
  }

 private:
  // Reads the elements of the array at `i` into `out`, which has room for all of them.
  template <class T>
  bool read_elements(std::size_t i, T* out) {
    const Node& n = tape_[i];
    if constexpr (std::is_integral_v<T>) {
      // Integers are single nodes, so the elements lie side by side; this loop carries the
      // laser patterns and byte strings, the bulk of all numbers the hub sends.
      const std::size_t first = i + 1;
      for (std::size_t k = 0; k < n.lo(); ++k) {
        const Node& e = tape_[first + k];
        // A non-negative literal that fits T is stored directly. Everything else, including
        // negatives, -0, floats and nested containers, goes through read_integer for the exact
        // check and the reason.
        if (e.type == NodeType::UInt && e.v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          out[k] = static_cast<T>(e.v);
        } else if (!read_integer(e, out[k])) {
          return false;
        }
      }
      return true;
    } else {
      std::size_t k = 0;
      // tape_.next moves c from one element to the next until it reaches n.hi(), so k counts the
      // direct elements only.
      for (std::size_t c = i + 1; c < n.hi(); c = tape_.next(c)) {
        if (!read(c, out[k++])) return false;
      }
      return true;
    }
  }

  template <class T>
  bool read_integer(const Node& n, T& out) {
    using Limits = std::numeric_limits<T>;
    switch (n.type) {
      case NodeType::UInt:
        // 300 read into a std::uint8_t fails here with the detail "0..255".
        if (n.v > static_cast<std::uint64_t>(Limits::max())) return out_of_range<T>();
        out = static_cast<T>(n.v);
        return true;
      case NodeType::NegInt:
        if constexpr (std::is_unsigned_v<T>) {
          return out_of_range<T>();
        } else {
          // The tape builder stores a negative value as the bits of its int64, so this cast
          // recovers it. -129 read into a std::int8_t then fails the minimum check.
          auto x = static_cast<std::int64_t>(n.v);
          if (x < static_cast<std::int64_t>(Limits::min())) return out_of_range<T>();
          out = static_cast<T>(x);
          return true;
        }
      // -0 reads as 0 for signed and unsigned members alike.
      case NodeType::NegZero:
        out = 0;
        return true;
      // BigInt is an integer literal beyond the 64-bit range, so it never fits.
      case NodeType::BigInt:
        return out_of_range<T>();
      // A literal with a fraction or exponent is refused even when its value is whole, such as 1.0
      // or 1e2.
      case NodeType::Float:
        return not_integer(tape_.text(n));
      default:
        return wrong_type("integer");
    }
  }

  template <class F>
  bool read_float(const Node& n, F& out) {
    switch (n.type) {
      case NodeType::UInt: out = static_cast<F>(n.v); return true;
      case NodeType::NegInt: out = static_cast<F>(static_cast<std::int64_t>(n.v)); return true;
      case NodeType::NegZero: out = -F(0); return true;
      case NodeType::Float:
      // These are converted from their literal text at F's own width rather than through a double.
      case NodeType::BigInt: out = parse_float<F>(tape_.text(n)); return true;
      default: return wrong_type("number");
    }
  }

  template <class V>
  bool read_id_map(std::size_t i, std::map<std::uint8_t, V>& out) {
    const Node& n = tape_[i];
    if (n.type != NodeType::Object) return wrong_type("object");
    out.clear();
    // k is a key node and k + 1 its value; tape_.next(k + 1) steps over that value to the next
    // key.
    for (std::size_t k = i + 1; k < n.hi(); k = tape_.next(k + 1)) {
      std::string_view name = tape_.text(tape_[k]);
      auto id = parse_id_key(name);
      if (!id) return bad_map_key(name);
      V value;
      if (!read(k + 1, value)) return false;
      // A later key wins, also when two spellings name the same id, such as "7" and "+07".
      out.insert_or_assign(*id, std::move(value));
    }
    return true;
  }

  // A union: the bare name of a kind without payload, or an object with one member.
  template <class... K>
  bool read_union(std::size_t i, std::variant<K...>& out) {
    const Node& n = tape_[i];
    // A bare string suits only kinds without payload; naming a payload kind this way fails with
    // MissingPayload.
    if (n.type == NodeType::String) {
      std::string_view name = tape_.text(n);
      return select<K...>(name, [&]<class Kd>(std::type_identity<Kd>) {
        if constexpr (Kd::has_payload) {
          return missing_payload(name);
        } else {
          out.template emplace<Kd>();
          return true;
        }
      });
    }
    if (n.type != NodeType::Object) return wrong_type("union");
    if (n.lo() != 1) return not_one_member();
    // With exactly one member, node i + 1 is its key and node i + 2 its value.
    std::string_view name = tape_.text(tape_[i + 1]);
    std::size_t payload = i + 2;
    return select<K...>(name, [&]<class Kd>(std::type_identity<Kd>) {
      if constexpr (Kd::has_payload) {
        return read(payload, out.template emplace<Kd>().value);
      } else {
        // A kind without payload in object form must have null as its value, as in {"Name": null}.
        if (tape_[payload].type != NodeType::Null) return wrong_type("null");
        out.template emplace<Kd>();
        return true;
      }
    });
  }

  // Calls `f` with the kind named `name`.
  template <class... K, class F>
  bool select(std::string_view name, F&& f) {
    // The fold tries the kinds in declaration order and calls f only for the first whose name
    // matches; a later kind with the same name is never reached.
    bool matched = false;
    bool ok = false;
    ((!matched && name == K::name ? (matched = true, ok = f(std::type_identity<K>{})) : false), ...);
    if (!matched) return unknown_kind(name);
    return ok;
  }

  template <IsRecord T>
  bool read_record(std::size_t i, T& out) {
    static constexpr auto members = T::members();
    constexpr std::size_t count = std::tuple_size_v<std::remove_const_t<decltype(members)>>;
    // The seen mask below has one bit per member, hence the limit of 64.
    static_assert(count <= 64);
    // Reads the node at `at` into member I.
    auto read_member = [&]<std::size_t I>(std::integral_constant<std::size_t, I>, std::size_t at) {
      return read(at, out.*(std::get<I>(members).field));
    };
    const Node& n = tape_[i];
    if (n.type == NodeType::Array) {
      // The array form gives every member by position in declaration order; optional members
      // cannot be left out.
      if (n.lo() != count) return wrong_length(T::name, count);
      std::size_t c = i + 1;
      return for_each_member<count>([&](auto I) {
        bool ok = read_member(I, c);
        c = tape_.next(c);
        return ok;
      });
    }
    if (n.type != NodeType::Object) return wrong_type(T::name);
    std::uint64_t seen = 0;
    // A name that T does not declare matches no index, so the inner walk returns true and that
    // member is skipped.
    for (std::size_t k = i + 1; k < n.hi(); k = tape_.next(k + 1)) {
      std::string_view name = tape_.text(tape_[k]);
      bool ok = for_each_member<count>([&](auto I) {
        if (std::get<I>(members).name != name) return true;
        // A second occurrence of a declared name fails instead of overwriting the first, so two
        // "id" members give DuplicateMember.
        std::uint64_t bit = std::uint64_t{1} << I;
        if (seen & bit) return duplicate_member(name);
        seen |= bit;
        return read_member(I, k + 1);
      });
      if (!ok) return false;
    }
    return for_each_member<count>([&](auto I) {
      using M = std::remove_cvref_t<decltype(out.*(std::get<I>(members).field))>;
      // An absent optional member keeps whatever value out already had. Any other absent member
      // fails with its name.
      if ((seen & (std::uint64_t{1} << I)) || is_optional_v<M>) return true;
      return missing_member(std::get<I>(members).name);
    });
  }

  // Calls `f` with each member index in order while it returns true.
  template <std::size_t Count, class F>
  static bool for_each_member(F&& f) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      // The && fold short-circuits, so the first false stops the walk and is returned.
      return (f(std::integral_constant<std::size_t, I>{}) && ...);
    }(std::make_index_sequence<Count>{});
  }

  bool read_json(std::size_t i, JsonValue& out) {
    const Node& n = tape_[i];
    switch (n.type) {
      case NodeType::Null: out.value = JsonNull{}; return true;
      case NodeType::False: out.value = false; return true;
      case NodeType::True: out.value = true; return true;
      // Integers keep their exact 64-bit values, and a BigInt keeps its literal text; only Float
      // goes through conversion.
      case NodeType::UInt: out.value = n.v; return true;
      case NodeType::NegInt: out.value = static_cast<std::int64_t>(n.v); return true;
      case NodeType::NegZero: out.value = -0.0; return true;
      case NodeType::Float: out.value = parse_float<double>(tape_.text(n)); return true;
      case NodeType::BigInt: out.value = BigInteger{std::string(tape_.text(n))}; return true;
      case NodeType::String: out.value = std::string(tape_.text(n)); return true;
      case NodeType::Array: {
        auto& items = out.value.emplace<JsonValue::Array>();
        items.reserve(n.lo());
        for (std::size_t c = i + 1; c < n.hi(); c = tape_.next(c)) {
          if (!read_json(c, items.emplace_back())) return false;
        }
        return true;
      }
      case NodeType::Object: {
        auto& members = out.value.emplace<JsonValue::Object>();
        members.reserve(n.lo());
        for (std::size_t k = i + 1; k < n.hi(); k = tape_.next(k + 1)) {
          auto& m = members.emplace_back();
          m.key.assign(tape_.text(tape_[k]));
          if (!read_json(k + 1, m.value)) return false;
        }
        // After reading, each key appears once, holding the last value given for it, and members
        // are in byte order of key.
        settle_members(members);
        return true;
      }
      case NodeType::Key: break;
    }
    return wrong_type("value");
  }

  // The one place where a failure is recorded; its detail is built only when someone asked.
  template <class Detail>
  bool fail(Fault fault, Detail&& detail) {
    if (failure_) {
      failure_->fault = fault;
      // detail is a callable invoked only here, so decode_server_message without a failure record
      // builds no reason text.
      failure_->detail = std::forward<Detail>(detail)();
    }
    return false;
  }
  static auto quoted(std::string_view s) {
    return [s] {
      std::string out;
      debug::quoted(out, s);
      return out;
    };
  }
  static auto plain(std::string_view s) {
    return [s] { return std::string(s); };
  }

  bool wrong_type(std::string_view expected) { return fail(Fault::WrongType, plain(expected)); }
  bool not_integer(std::string_view literal) { return fail(Fault::NotInteger, plain(literal)); }
  template <class T>
  bool out_of_range() {
    return fail(Fault::OutOfRange, range_text<T>);
  }
  bool duplicate_member(std::string_view name) { return fail(Fault::DuplicateMember, quoted(name)); }
  bool missing_member(std::string_view name) { return fail(Fault::MissingMember, quoted(name)); }
  bool wrong_length(std::string_view what, std::size_t expected) {
    // Capturing by reference is enough, because fail calls the lambda before it returns.
    return fail(Fault::WrongLength, [&] { return std::string(what) + " of " + std::to_string(expected); });
  }
  bool bad_map_key(std::string_view key) { return fail(Fault::BadMapKey, quoted(key)); }
  bool unknown_kind(std::string_view name) { return fail(Fault::UnknownKind, quoted(name)); }
  bool not_one_member() { return fail(Fault::NotOneMember, plain({})); }
  bool missing_payload(std::string_view name) { return fail(Fault::MissingPayload, quoted(name)); }
  bool bad_uuid(std::string_view text) { return fail(Fault::BadUuid, quoted(text)); }

  const Tape& tape_;
  DecodeFailure* failure_;
};

constexpr std::string_view kFaultTexts[] = {
    "not a JSON document",
    "nested deeper than 127 levels",
    "data after the document",
    "payload too large",
    "out of memory",
    "wrong JSON type, expected",
    "not an integer",
    "integer out of range",
    "duplicate member",
    "missing member",
    "wrong array length, expected",
    "map key is not a number 0..255",
    "unknown kind",
    "a union needs exactly one member",
    "kind needs a payload",
    "not a UUID",
};
// kFaultTexts is indexed by Fault, so its entries must stay in enumerator order. This assert
// checks only the count.
static_assert(std::size(kFaultTexts) == static_cast<std::size_t>(Fault::BadUuid) + 1);

Fault fault_of(ReadFault f) {
  switch (f) {
    case ReadFault::TooDeep: return Fault::TooDeep;
    case ReadFault::Trailing: return Fault::TrailingData;
    case ReadFault::TooLarge: return Fault::TooLarge;
    case ReadFault::None:
    case ReadFault::Syntax: break;
  }
  return Fault::Syntax;
}

// Tapes stay with their thread so that a steady stream of answers reads without allocating; one
// far larger than a frame is given back after use.
constexpr std::size_t kKeptTapeBytes = 1 << 17;

std::optional<ServerMessage> decode(std::string_view payload, DecodeFailure* failure) {
  // One tape per thread is reused, so its buffers carry over between calls.
  thread_local Tape tape;
  struct Trim {
    // Trim runs on every exit, after the message has copied its texts out of the tape. It releases
    // node or text buffers grown beyond what kKeptTapeBytes allows.
    ~Trim() { tape.trim(kKeptTapeBytes); }
  } trim;
  try {
    if (!tape.read(payload)) {
      if (failure) {
        failure->fault = fault_of(tape.fault());
        failure->detail = tape.detail();
      }
      return std::nullopt;
    }
    ServerMessage message;
    if (!Decoder(tape, failure).read(0, message)) return std::nullopt;
    return message;
  } catch (const std::bad_alloc&) {
    if (failure) {
      failure->fault = Fault::OutOfMemory;
      failure->detail.clear();
    }
    return std::nullopt;
  }
}

}  // namespace

std::string_view fault_text(Fault f) { return kFaultTexts[static_cast<std::size_t>(f)]; }

std::string DecodeFailure::describe() const {
  std::string out(fault_text(fault));
  if (!detail.empty()) {
    // Texts that end in "expected" take a space before the detail, giving "wrong JSON type,
    // expected string"; all others take ": ".
    out.append(fault == Fault::WrongType || fault == Fault::WrongLength ? " " : ": ");
    out.append(detail);
  }
  return out;
}

std::optional<ServerMessage> decode_server_message(std::string_view payload) { return decode(payload, nullptr); }

namespace {

// The UUID of the "id" member of the object at node `i`, if it has one.
std::optional<Uuid> id_member(const Tape& tape, std::size_t i) {
  if (tape[i].type != NodeType::Object) return std::nullopt;
  const std::size_t end = tape[i].hi();
  for (std::size_t k = i + 1; k < end; k = tape.next(k + 1)) {
    // The first "id" key with a string value decides the result, even when that string is not a
    // UUID.
    if (tape.text(tape[k]) == "id" && tape[k + 1].type == NodeType::String) return parse_uuid(tape.text(tape[k + 1]));
  }
  return std::nullopt;
}

}  // namespace

std::optional<ServerMessage> failed_answer(std::string_view payload) {
  DecodeFailure failure;
  // A payload that decodes is an ordinary answer, so nothing is produced here.
  if (decode(payload, &failure)) return std::nullopt;
  try {
    Tape tape;
    // A document that fails its syntax leaves no nodes to search. Only documents that parse but do
    // not fit ServerMessage can yield an Error.
    if (!tape.read(payload) || tape.size() == 0) return std::nullopt;
    // A top-level "id" is tried first. Otherwise the search looks at node 2, the value of a
    // one-member envelope, since node 1 is its key.
    std::optional<Uuid> id = id_member(tape, 0);
    // The envelope: an object of one member, the answer's kind, whose value holds the id.
    if (!id && tape[0].type == NodeType::Object && tape[0].lo() == 1) id = id_member(tape, 2);
    if (!id) return std::nullopt;
    CommandError error;
    error.id = *id;
    // The message looks like kUnreadableAnswer followed by, for example, the description of a
    // missing member.
    error.msg = std::string(kUnreadableAnswer) + failure.describe();
    return answer::Error{std::move(error)};
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<ServerMessage> decode_server_message(std::string_view payload, DecodeFailure& failure) {
  return decode(payload, &failure);
}

}  // namespace plovan::command
