#pragma once
// A data update that keeps the bytes of its data store: the store is copied once, out of the frame
// decoder's buffer, into a block that the update owns, and is read in place from there. Number columns reach Python as views into the block, which lives as long as any of them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "talk/update.hpp"

namespace plovan::talk {

struct DataBlock {
  ModuleUrn urn;
  // Owns the bytes; `store` points into them.
  std::shared_ptr<std::uint8_t[]> block;
  std::span<const std::uint8_t> store;

  // The data update of one binary frame, or none when the frame is not a well-formed data update
  // (the caller then decodes it as any other update). The store is placed in the block so that its
  // timestamps, and every 8-byte multiple from them, are aligned to 8 bytes.
  static std::optional<DataBlock> from_frame(std::span<const std::uint8_t> frame);

  // A block holding a copy of `store`, aligned as above.
  static DataBlock from_store(std::span<const std::uint8_t> store);
};

}  // namespace plovan::talk
