#include "talk/data_block.hpp"

#include <cstring>

namespace plovan::talk {
namespace {

// The position of the Data alternative in UpdateBody.
constexpr std::uint32_t kDataIndex = 3;
static_assert(std::is_same_v<std::variant_alternative_t<kDataIndex, UpdateBody::Variant>, UpdateBody::Data>);

// A block of `bytes` followed by up to 7 bytes of slack, with `bytes` copied in at the offset that
// puts `bytes[anchor]` on an 8-byte boundary.
DataBlock place(std::span<const std::uint8_t> bytes, std::size_t anchor, std::size_t store_offset,
                std::size_t store_size) {
  DataBlock out;
  out.block = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size() + 8);
  const auto address = reinterpret_cast<std::uintptr_t>(out.block.get()) + anchor;
  const std::size_t shift = (8 - address % 8) % 8;
  std::uint8_t* start = out.block.get() + shift;
  if (!bytes.empty()) std::memcpy(start, bytes.data(), bytes.size());
  out.store = {start + store_offset, store_size};
  return out;
}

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
  const std::size_t offset = frame.size() - r.remaining();
  DataBlock out = place(frame, offset + 8, offset, static_cast<std::size_t>(size));
  out.urn = std::move(urn);
  return out;
}

DataBlock DataBlock::from_store(std::span<const std::uint8_t> store) { return place(store, 8, 0, store.size()); }

}  // namespace plovan::talk
