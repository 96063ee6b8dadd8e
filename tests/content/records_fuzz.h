// The fuzz entry over the extra-data record reader: shared by the libFuzzer target
// (tests/content/fuzz) and the corpus replay in the ordinary tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "content/inventory.h"

namespace RecordsFuzz {

// Parses the bytes as an item's extra data; what was read must write back to bytes that read
// to the same records again (a fixed point after one round).
inline void ParseOne(uint8_t const* data, size_t size) {
  const std::vector<unsigned char> bytes(data, data + size);
  const InventoryItem_t item(1, bytes, 0, 1, SharedPointer<Item const>());
  const InventoryItem_t::DataList_t records = item.ParseData();
  const std::vector<unsigned char> written = InventoryItem_t::SerializeData(records);
  const InventoryItem_t again(1, written, 0, 1, SharedPointer<Item const>());
  if (InventoryItem_t::SerializeData(again.ParseData()) != written) std::abort();
}

}  // namespace RecordsFuzz
