// The decoders of a model's additional data and stored items, driven by untrusted bytes: shared
// by the libFuzzer target (tests/terrain/fuzz) and the corpus replay test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "content/inventory.h"
#include "content/items.h"
#include "content/model.h"
#include "terrain/terrain.h"

namespace ModelDataFuzz
{
// The first byte chooses the decoder: 0 additional data, 1 stored items of a current column
// file, 2 stored items of a version-5 file. The rest is copied into a buffer of exactly its
// size, so that a read past it is caught by the address sanitizer.
inline void Decode(uint8_t const* data, size_t size)
{
    if (size == 0)
        return;
    std::vector<uint8_t> const bytes(data + 1, data + size);
    switch (data[0] % 3)
    {
    case 0:
    {
        Terrain::ModelDesc_t desc(SharedPointer<AnimatedModel>(), SharedPointer<ItemModel const>(), 0,
                                  Terrain::ModelDesc_t::SOURCE_EDIT, bytes);
        // Every record needs at least its 9 header bytes.
        if (desc.m_AdditionalData.size() > bytes.size() / 9 + 1)
            std::abort();
        // What was decoded writes back to bytes that decode to as many records of the same size.
        desc.SerializeAdditionalData();
        std::vector<uint8_t> const first = desc.m_AdditionalDataBytes;
        std::size_t const records = desc.m_AdditionalData.size();
        desc.DeserializeAdditionalData();
        desc.SerializeAdditionalData();
        if (desc.m_AdditionalData.size() != records || desc.m_AdditionalDataBytes.size() != first.size())
            std::abort();
        break;
    }
    default:
    {
        Terrain::ModelDesc_t desc;
        desc.DeserializeStoredItems(Network::CBuffer_t(bytes.data(), bytes.size()), data[0] % 3 == 1 ? 6 : 5);
        std::size_t items = desc.m_StoredItems.size();
        if (desc.m_PerPlayerStoredItems)
            for (auto const& [player, list] : *desc.m_PerPlayerStoredItems)
                items += list.size();
        // Every item needs at least its 20 fixed bytes.
        if (items > bytes.size() / 20)
            std::abort();
        if (data[0] % 3 == 1)
        {
            std::vector<uint8_t> const written = desc.SerializeStoredItems();
            Terrain::ModelDesc_t again;
            again.DeserializeStoredItems(Network::CBuffer_t(written.data(), written.size()), 6);
            if (again.SerializeStoredItems() != written)
                std::abort();
        }
        break;
    }
    }
}
} // namespace ModelDataFuzz
