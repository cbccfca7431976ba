#include "talk/data_block.hpp"

#include <cstring>

namespace plovan::talk {
namespace {

// The position of the Data alternative in UpdateBody.
constexpr std::uint32_t kDataIndex = 3;
static_assert(std::is_same_v<std::variant_alternative_t<kDataIndex, UpdateBody::Variant>, UpdateBody::Data>);

// The length prefix of the timestamps comes first in a store: its timestamps start 8 bytes in.
constexpr std::size_t kTimestampsOffset = 8;

}  // namespace

std::optional<DataBlock> DataBlock::from_frame(std::span<const std::uint8_t> frame) {
  // Update { body: Data(DataUpdate { urn, msg }) }: variant index, URN text, msg bytes.
  wire::Reader r(frame);
  std::uint32_t index = 0;
  if (!r.fixed(index) || index != kDataIndex) return std::nullopt;
  ModuleUrn urn;
  if (!wire::get(r, urn)) return std::nullopt;
  std::uint64_t size = 0;
  if (!r.fixed(size) || size > r.remaining()) return std::nullopt;
  DataBlock out = from_store(frame.subspan(frame.size() - r.remaining(), static_cast<std::size_t>(size)));
  out.urn = std::move(urn);
  return out;
}

// A block of the store followed by up to 7 bytes of slack, the store copied in at the offset that
// puts its timestamps on an 8-byte boundary.
DataBlock DataBlock::from_store(std::span<const std::uint8_t> store) {
  DataBlock out;
  out.block = std::make_shared_for_overwrite<std::uint8_t[]>(store.size() + 8);
  const auto address = reinterpret_cast<std::uintptr_t>(out.block.get()) + kTimestampsOffset;
  std::uint8_t* start = out.block.get() + (8 - address % 8) % 8;
  if (!store.empty()) std::memcpy(start, store.data(), store.size());
  out.store = {start, store.size()};
  return out;
}

}  // namespace plovan::talk
