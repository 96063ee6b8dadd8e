// Model positions, cell words, descriptions, sizes and matrices, and placing and removing models
// in a chunk under generation.
#include "content/inventory.h"
#include "content/items.h"
#include "content/model.h"
#include "flat_terrain.h"

using V3 = VECTOR3<long, long, long>;
using Desc = Terrain::ModelDesc_t;
using Entry = Terrain::ModelDataType;
using Cell = Terrain::Cell_t;

namespace
{
SharedPointer<AnimatedModel> Model(double hx, double hy, double hz, VECTOR3<double, double, double> pivot = {},
                                   VECTOR3<double, double, double> anchor = {})
{
    SharedPointer<AnimatedModel> model = MakeShared(new AnimatedModel("test.model"));
    model->m_Size = VECTOR3<double, double, double>(hx, hy, hz);
    model->m_Pivot = pivot;
    model->m_Anchor = anchor;
    return model;
}

SharedPointer<ItemModel const> ItemModelWith(unsigned char activation = 0, unsigned short states = 0,
                                             unsigned short slots = 0)
{
    auto item = MakeShared(new ItemModel());
    item->m_ActivationFlags = activation;
    item->m_RandomStateCount = states;
    item->m_StorageSize = slots;
    return item;
}

InventoryItem_t ModelStack(unsigned long id, unsigned short count, std::vector<unsigned char> data = {})
{
    return InventoryItem_t(id, data, 0, count, SharedPointer<Item const>());
}
} // namespace

TEST(TerrainModels, PositionOrderAndBytes)
{
    using P = TerrainModelPosition_t;
    EXPECT_TRUE((P{0, 0, 0, 1} < P{0, 0, 0, 0xFFFFFFFFu}));
    EXPECT_FALSE((P{0, 0, 0, 0xFFFFFFFFu} < P{0, 0, 0, 1}));
    EXPECT_TRUE((P{5, 100, -1, 9} < P{5, -100, 0, 0})); // y before z, signed
    EXPECT_TRUE((P{-1, 9, 9, 9} < P{0, 0, 0, 0}));
    EXPECT_TRUE((P{3, 1, 2, 0} < P{3, 2, 2, 0}));
    std::map<P, int> models{{P{1, 1, 1, 1}, 1}, {P{1, 1, 1, 0}, 0}};
    EXPECT_EQ(models.begin()->second, 0); // two layers at one block: two keys, layer 0 first

    std::vector<uint8_t> bytes(24);
    Network::Buffer_t out(bytes.data(), bytes.size());
    ASSERT_TRUE(Network::TrySerialize(out, P{-1, 2, 100, 7}));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 7, 0, 0, 0, 100,
                                           0, 0, 0, 0, 0, 0, 0, 2}));
    P back;
    Network::CBuffer_t in(bytes.data(), bytes.size());
    ASSERT_TRUE(Network::TryDeserialize(in, back));
    EXPECT_EQ(back, (P{-1, 2, 100, 7}));
    Network::CBuffer_t shortIn(bytes.data(), 23);
    P untouched{1, 1, 1, 1};
    EXPECT_FALSE(Network::TryDeserialize(shortIn, untouched));
    EXPECT_EQ(untouched, (P{1, 1, 1, 1}));
}

TEST(TerrainModels, CellWordsLeadToTheirOrigin)
{
    FlatTerrain terrain;
    Terrain::PhaseChunkContainer_t container;
    struct Case
    {
        uint32_t word;
        V3 cell;
        V3 origin;
    };
    for (Case const& c : {Case{0x00010203u, V3(10, 20, 30), V3(9, 18, 27)}, Case{0x80000002u, V3(10, 20, 30), V3(10, 18, 30)},
                          Case{0x00FFFFFFu, V3(0, 300, 0), V3(-255, 45, -255)}, Case{0xF0000000u, V3(4, 5, 6), V3(4, 5, 6)}})
    {
        Entry const entry{c.word, 0, 3};
        TerrainModelPosition_t const p = entry.GetModelPosition(&terrain, c.cell);
        EXPECT_EQ(V3(p.x, p.y, p.z), c.origin) << std::hex << c.word;
        EXPECT_EQ(p.layer, 3u);
    }
    // The compact word's flag fields become a synthesised description; bits 28-31 do not.
    Entry const plain{0x80000002u, 0, 0};
    EXPECT_EQ(plain.GetModel(&terrain, &container, V3(10, 20, 30)).m_Flags, 0x10000u);
    EXPECT_EQ(plain.GetModelRef(&terrain, &container, V3(10, 20, 30)), nullptr);
    Entry const flagged{0x80000000u | 0x70000000u | (0x05u << 20) | (0xABCu << 8) | 2u, 0, 0};
    EXPECT_EQ(flagged.GetModel(&terrain, &container, V3(0, 0, 0)).m_Flags, (0x05ull << 24) | 0xABC | 0x10000);

    // The offset encoding finds the description in the container, or an empty one.
    Entry const offset{0x00010203u, 0, 1};
    EXPECT_EQ(offset.GetModelRef(&terrain, &container, V3(10, 20, 30)), nullptr);
    EXPECT_FALSE(offset.GetModel(&terrain, &container, V3(10, 20, 30)).m_ItemModel);
    container.m_Models.emplace(TerrainModelPosition_t{9, 27, 18, 1},
                               Desc(Model(0.25, 0.25, 0.25), ItemModelWith(), 0x4, Desc::SOURCE_EDIT, {}));
    ASSERT_NE(offset.GetModelRef(&terrain, &container, V3(10, 20, 30)), nullptr);
    EXPECT_EQ(offset.GetModel(&terrain, &container, V3(10, 20, 30)).m_Flags, 0x4u);

    // On a wrapping terrain the origin wraps; a compact cell wraps before dy is taken off.
    FlatTerrain wrapping(256);
    TerrainModelPosition_t const wrapped = Entry{0x00010000u, 0, 0}.GetModelPosition(&wrapping, V3(0, 5, 0));
    EXPECT_EQ(wrapped.x, 255);
    TerrainModelPosition_t const compact = Entry{0x80000001u, 0, 0}.GetModelPosition(&wrapping, V3(-1, 5, 0));
    EXPECT_EQ(V3(compact.x, compact.y, compact.z), V3(255, 4, 0));
}

TEST(TerrainModels, SizesInBlocks)
{
    struct Case
    {
        VECTOR3<double, double, double> half;
        uint64_t flags;
        V3 size;
    };
    uint64_t const x37 = Desc::FLAG_EXTRA_X, z38 = Desc::FLAG_EXTRA_Z;
    for (Case const& c : {Case{{0.25, 0.5, 0.25}, 0, V3(1, 2, 1)}, Case{{0.25, 0.5, 0.25}, x37, V3(2, 2, 1)},
                          Case{{0.25, 0.5, 0.25}, z38 | 1, V3(1, 2, 2)}, Case{{1, 0.25, 0.5}, 0, V3(4, 1, 2)},
                          Case{{1, 0.25, 0.5}, 1, V3(2, 1, 4)}, Case{{1, 0.25, 0.5}, 2, V3(4, 1, 2)},
                          Case{{1, 0.25, 0.5}, 3, V3(2, 1, 4)}, Case{{0.3, 0.01, 0.0}, 0, V3(2, 1, 0)},
                          // damaged model files: sizes stay defined and bounded
                          Case{{-1, std::nan(""), 1e300}, 0, V3(0, 0, 4096)}})
        EXPECT_EQ(Desc::GetModelSizeInBlocks(Model(c.half.x, c.half.y, c.half.z), c.flags), c.size);
}

TEST(TerrainModels, MatricesAreExactForQuarterTurns)
{
    auto model = Model(1, 0.5, 0.5, {0.5, 0, 0.25}, {0.25, 0.1, 0.75});
    struct Case
    {
        uint64_t flags;
        Terrain::Matrix4_t m;
    };
    std::vector<Case> const cases = {
        {0, {{{1, 0, 0, 0.25f - 0.5f}, {0, 1, 0, 0.1f}, {0, 0, 1, 0.75f - 0.25f}, {0, 0, 0, 1}}}},
        {Desc::FLAG_EXTRA_X, {{{1, 0, 0, 0}, {0, 1, 0, 0.1f}, {0, 0, 1, 0.5f}, {0, 0, 0, 1}}}},
        {1, {{{0, 0, 1, 0.5f}, {0, 1, 0, 0.1f}, {-1, 0, 0, 0.75f}, {0, 0, 0, 1}}}},
        {2, {{{-1, 0, 0, 2.25f}, {0, 1, 0, 0.1f}, {0, 0, -1, 0.5f}, {0, 0, 0, 1}}}},
        {3, {{{0, 0, -1, 0.25f + 0.25f}, {0, 1, 0, 0.1f}, {1, 0, 0, 1.75f - 0.5f}, {0, 0, 0, 1}}}},
    };
    for (Case const& c : cases)
    {
        Desc const desc(model, ItemModelWith(), c.flags, Desc::SOURCE_EDIT, {});
        Terrain::Matrix4_t const m = Terrain::GetModelMatrix(desc);
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k)
            {
                if (k < 3)
                    EXPECT_EQ(m[r][k], c.m[r][k]) << c.flags << " " << r << k; // exact
                else
                    EXPECT_FLOAT_EQ(m[r][k], c.m[r][k]) << c.flags << " " << r << k;
            }
    }
}

TEST(TerrainModels, DescriptionsKnowWhetherTheyChanged)
{
    auto model = Model(0.25, 0.25, 0.25);
    // Flags with bit 18 but no data: the bit is cleared, so the description counts as changed.
    Desc const inconsistent(model, ItemModelWith(), Desc::FLAG_ADDITIONAL_DATA | 1, Desc::SOURCE_GENERATION, {});
    EXPECT_EQ(inconsistent.m_Flags, 1u);
    EXPECT_EQ(inconsistent.m_InitialFlags, Desc::FLAG_ADDITIONAL_DATA | 1);
    EXPECT_TRUE(inconsistent.WasModified());
    EXPECT_FALSE(inconsistent.m_QuestInfo.has_value());

    std::vector<uint8_t> const text = {0, 0, 0, 0, 0, 0, 0, 0, 3, 7, 'A', 0};
    Desc withData(model, ItemModelWith(), 0, Desc::SOURCE_EDIT, text);
    EXPECT_EQ(withData.m_Flags, Desc::FLAG_ADDITIONAL_DATA);
    EXPECT_EQ(withData.m_AdditionalData.size(), 1u);
    EXPECT_TRUE(withData.WasModified()); // initial flags 0 differ
    Desc const copy = withData;
    EXPECT_EQ(copy.m_AdditionalData[0].Get(), withData.m_AdditionalData[0].Get()); // records are shared

    Desc fresh(model, ItemModelWith(0, 0, 3), 0, Desc::SOURCE_GENERATION, {});
    EXPECT_FALSE(fresh.WasModified());
    EXPECT_FALSE(fresh.IsImmutable());
    fresh.m_InitialStoredItems = {ModelStack(5, 2), ModelStack(6, 1)};
    fresh.m_StoredItems = fresh.m_InitialStoredItems;
    EXPECT_FALSE(fresh.WasModified());
    EXPECT_TRUE(fresh.IsImmutable());
    fresh.m_StoredItems[1] = ModelStack(6, 2);
    EXPECT_TRUE(fresh.WasModified());
    fresh.m_StoredItems.clear(); // emptied completely: the shared test does not report it
    EXPECT_FALSE(fresh.WasModified());
    EXPECT_FALSE(fresh.IsImmutable());
    fresh.m_PerPlayerStoredItems.emplace();
    (*fresh.m_PerPlayerStoredItems)[9] = {ModelStack(5, 2)}; // lost an item
    EXPECT_TRUE(fresh.WasModified());
    EXPECT_TRUE(fresh.IsImmutable());
    (*fresh.m_PerPlayerStoredItems)[9] = {ModelStack(5, 2), ModelStack(6, 1)};
    EXPECT_FALSE(fresh.WasModified());
    (*fresh.m_PerPlayerStoredItems)[9][0] = ModelStack(5, 2, {1});
    EXPECT_TRUE(fresh.WasModified());

    Desc::QuestInfo_t none;
    EXPECT_FALSE(Desc(model, ItemModelWith(), 0, std::move(none), Desc::SOURCE_GENERATED_MODELS, {}).IsImmutable());
    Desc::QuestInfo_t one;
    one[77][0].m_Flags = 1;
    Desc const quest(model, ItemModelWith(), 0, std::move(one), Desc::SOURCE_GENERATED_MODELS, {});
    EXPECT_TRUE(quest.m_QuestInfo.has_value());
    EXPECT_TRUE(quest.IsImmutable());
    EXPECT_TRUE(Desc().GetQuestInfo().empty());

    Desc moved;
    moved = Desc(quest);
    EXPECT_TRUE(moved.IsImmutable());
    EXPECT_EQ(moved.m_Source, Desc::SOURCE_GENERATED_MODELS);
}

TEST(TerrainModels, Toggling)
{
    auto model = Model(0.25, 0.25, 0.25);
    Desc states(model, ItemModelWith(ItemModel::ACTIVATION_CHANGE_BY_ACTIVATION, 3), 2ull << 22 | 1, Desc::SOURCE_EDIT, {});
    states.Toggle();
    EXPECT_EQ(states.m_Flags, 1u); // index 2 -> 0, nothing else
    states.Toggle();
    EXPECT_EQ(states.m_Flags, 1u << 22 | 1u);
    Desc noStates(model, ItemModelWith(ItemModel::ACTIVATION_CHANGE_BY_ACTIVATION, 0), 5ull << 22, Desc::SOURCE_EDIT, {});
    noStates.Toggle();
    EXPECT_EQ(noStates.m_Flags, 5ull << 22);
    Desc plain(model, ItemModelWith(), 0, Desc::SOURCE_EDIT, {});
    plain.Toggle();
    EXPECT_EQ(plain.m_Flags, Desc::FLAG_ACTIVE);
    plain.Toggle();
    EXPECT_EQ(plain.m_Flags, 0u);
}

TEST(TerrainModels, CellMapKeepsOneEntryPerLayer)
{
    Terrain::ModelCells_t cells;
    Cell const cell(1, 2, 3);
    Terrain::SetModelBlock(cells, cell, Entry{0x10, 0, 0});
    Terrain::SetModelBlock(cells, cell, Entry{0x20, 1, 1});
    auto it = Terrain::SetModelBlock(cells, cell, Entry{0x30, 1, 0});
    EXPECT_EQ(it->second.m_CellWord, 0x30u);
    EXPECT_EQ(cells.count(cell), 2u);
    EXPECT_EQ(Terrain::RemoveModelBlock(cells, cell, 5), cells.equal_range(cell).second);
    EXPECT_EQ(cells.count(cell), 2u);
    Terrain::RemoveModelBlock(cells, cell, 0);
    ASSERT_EQ(cells.count(cell), 1u);
    EXPECT_EQ(cells.find(cell)->second.m_Layer, 1);
    EXPECT_EQ(std::hash<Cell>()(Cell(1, 2, 3)), 65536u + 512u + 3u);
}

// ---- Placing and removing in a chunk under generation ----------------------------------------------

namespace
{
struct ChunkFixture
{
    explicit ChunkFixture(V3 position = V3(0, 0, 0), long width = 0) : terrain(width)
    {
        chunk.m_Terrain = &terrain;
        chunk.m_Position = position;
        chunk.Fill(0);
        chunk.m_ModelOverrides = &overrides;
    }
    std::size_t Entries(Cell const& c) const { return chunk.m_ModelCells.count(c); }
    FlatTerrain terrain;
    Terrain::FullChunk_t chunk;
    Terrain::ModelOverrides_t overrides;
};

TerrainModelPosition_t At(long x, long y, long z, uint32_t layer = 0)
{
    return TerrainModelPosition_t{x, z, int32_t(y), layer};
}

void Place(Terrain::FullChunk_t& chunk, TerrainModelPosition_t const& p, SharedPointer<AnimatedModel> const& model,
           uint64_t flags, bool force = false, bool guard = false, bool overlapGuarded = false, bool stackable = false)
{
    chunk.AddModelAbsolutePosition(p, model, ItemModelWith(), flags, {}, {}, force, guard, overlapGuarded, stackable);
}
} // namespace

TEST(TerrainPlacing, ModelsPartlyInTheChunkOrAboveTheColumn)
{
    ChunkFixture f;
    auto wide = Model(1, 0.25, 0.25); // 4 x 1 x 1
    Place(f.chunk, At(126, 0, 5), wide, 0);
    EXPECT_EQ(f.Entries(Cell(126, 0, 5)), 1u);
    EXPECT_EQ(f.Entries(Cell(127, 0, 5)), 1u);
    EXPECT_EQ(f.chunk.m_ModelCells.size(), 2u);
    ASSERT_EQ(f.chunk.m_Models.count(At(126, 0, 5)), 1u);
    EXPECT_EQ(f.chunk.m_Models.at(At(126, 0, 5)).m_Source, Desc::SOURCE_GENERATION);
    EXPECT_EQ(f.chunk.m_ModelCells.find(Cell(127, 0, 5))->second.m_CellWord, 1u << 16);
    EXPECT_EQ(f.chunk.m_ModelCells.find(Cell(127, 0, 5))->second.m_Generated, 1);
    EXPECT_EQ(f.chunk.At(127, 0, 5).m_Value, 0u); // block values untouched

    // A model wholly outside the chunk changes nothing.
    Place(f.chunk, At(128, 0, 5), wide, 0);
    EXPECT_EQ(f.chunk.m_Models.size(), 1u);

    ChunkFixture top(V3(0, 31 * 64, 0));
    Place(top.chunk, At(3, 4094, 3), Model(0.25, 1, 0.25), 0, false, true, false, true); // 4 rows high
    EXPECT_EQ(top.chunk.m_ModelCells.size(), 2u);
    auto entry = top.chunk.m_ModelCells.find(Cell(3, 127, 3));
    ASSERT_NE(entry, top.chunk.m_ModelCells.end());
    EXPECT_EQ(entry->second.m_CellWord, (1u << 8) | Entry::GUARDED | Entry::STACKABLE);
}

TEST(TerrainPlacing, ReplacementGuardsAndRefusals)
{
    auto cube = Model(0.5, 0.25, 0.25); // 2 x 1 x 1
    uint64_t const replaceable = Desc::FLAG_REPLACEABLE;
    {
        ChunkFixture f;
        Place(f.chunk, At(10, 0, 10), cube, 0);
        Place(f.chunk, At(11, 0, 10, 1), cube, 0); // overlaps a non-replaceable model
        EXPECT_EQ(f.chunk.m_Models.size(), 1u);
        EXPECT_EQ(f.chunk.m_ModelCells.size(), 2u);
    }
    {
        // Non-replaceable over replaceable: the replaceable one goes from all its cells, also
        // those outside the new footprint and those in the companion chunk.
        ChunkFixture f(V3(0, 64, 0));
        ChunkFixture below(V3(0, 0, 0));
        f.chunk.m_Companion = &below.chunk;
        below.chunk.m_Companion = &f.chunk;
        auto tall = Model(0.5, 0.5, 0.25); // 2 x 2 x 1, crossing from y 127 into 128
        TerrainModelPosition_t const bush = At(20, 127, 20);
        Place(f.chunk, bush, tall, replaceable);
        Place(below.chunk, bush, tall, replaceable);
        for (Cell c : {Cell(20, 127, 20), Cell(21, 127, 20)})
            below.chunk.At(c.x, c.y, c.z).m_Value |= Terrain::MODEL_BIT;
        EXPECT_EQ(f.chunk.m_ModelCells.size(), 2u);
        EXPECT_EQ(below.chunk.m_ModelCells.size(), 2u);
        Place(f.chunk, At(21, 128, 20, 1), Model(0.25, 0.25, 0.25), 0);
        EXPECT_EQ(f.chunk.m_Models.count(bush), 0u);
        EXPECT_EQ(below.chunk.m_Models.count(bush), 0u);
        EXPECT_EQ(f.Entries(Cell(20, 0, 20)), 0u);
        EXPECT_EQ(f.Entries(Cell(21, 0, 20)), 1u); // the new model
        EXPECT_EQ(below.chunk.m_ModelCells.size(), 0u);
        EXPECT_EQ(below.chunk.At(20, 127, 20).m_Value & Terrain::MODEL_BIT, 0u);
    }
    {
        // Replaceable over replaceable: both keep their entries in the shared cells.
        ChunkFixture f;
        Place(f.chunk, At(10, 0, 10), cube, replaceable);
        Place(f.chunk, At(11, 0, 10, 1), cube, replaceable);
        EXPECT_EQ(f.chunk.m_Models.size(), 2u);
        EXPECT_EQ(f.Entries(Cell(11, 0, 10)), 2u);
    }
    {
        // A guarded cell refuses without overlapGuarded or force; with overlapGuarded the new
        // model is placed and the guarded one stays.
        ChunkFixture f;
        Place(f.chunk, At(10, 0, 10), cube, replaceable, false, true);
        Place(f.chunk, At(11, 0, 10, 1), cube, 0);
        EXPECT_EQ(f.chunk.m_Models.size(), 1u);
        Place(f.chunk, At(11, 0, 10, 1), cube, 0, false, false, true);
        EXPECT_EQ(f.chunk.m_Models.size(), 2u);
        EXPECT_EQ(f.Entries(Cell(11, 0, 10)), 2u);
        // With force the guarded replaceable model is replaced.
        Place(f.chunk, At(10, 1, 10, 2), Model(0.25, 0.5, 0.25), 0, true);
        EXPECT_EQ(f.chunk.m_Models.count(At(10, 0, 10)), 1u); // cell (10, 0, 10) holds only that model
        Place(f.chunk, At(10, 0, 10, 3), Model(0.25, 0.25, 0.25), 0, true);
        EXPECT_EQ(f.chunk.m_Models.count(At(10, 0, 10)), 0u);
        EXPECT_EQ(f.chunk.m_Models.count(At(10, 0, 10, 3)), 1u);
    }
}

TEST(TerrainPlacing, SavedOverridesComeBackWithTheGeneratorsRotation)
{
    ChunkFixture f;
    auto model = Model(1, 0.25, 0.5); // 4 x 1 x 2, rotated 2 x 1 x 4
    TerrainModelPosition_t const p = At(40, 3, 40, 2);
    Desc stored(model, ItemModelWith(), 0, Desc::SOURCE_EDIT, {});
    stored.m_StoredItems = {ModelStack(12, 3)};
    Terrain::ModelOverride_t saved;
    saved.m_Flags = 1 | Desc::FLAG_ACTIVE;
    saved.m_StoredItems = stored.SerializeStoredItems();
    saved.m_AdditionalData = {0, 0, 0, 0, 0, 0, 0, 0, 3, 7, 'A', 0};
    f.overrides.emplace(p, saved);
    f.chunk.AddModelAbsolutePosition(p, model, ItemModelWith(), 3, {}, {ModelStack(99, 1)}, false, false, false, false);
    ASSERT_EQ(f.chunk.m_Models.count(p), 1u);
    Desc const& d = f.chunk.m_Models.at(p);
    EXPECT_EQ(d.m_Flags, 3 | Desc::FLAG_ACTIVE | Desc::FLAG_ADDITIONAL_DATA);
    EXPECT_EQ(d.m_InitialFlags, 3u);
    ASSERT_EQ(d.m_StoredItems.size(), 1u);
    EXPECT_EQ(d.m_StoredItems[0].GetID(), 12u);
    EXPECT_TRUE(d.m_InitialStoredItems.empty());
    EXPECT_EQ(d.m_AdditionalData.size(), 1u);
    EXPECT_TRUE(d.m_InitialAdditionalDataBytes.empty());
    EXPECT_EQ(f.chunk.m_ModelCells.size(), 8u);
    EXPECT_EQ(f.Entries(Cell(41, 3, 43)), 1u); // footprint of rotation 3: 2 along x, 4 along z
    EXPECT_EQ(f.Entries(Cell(42, 3, 40)), 0u);

    // Without an override the given stored items become the initial ones.
    f.chunk.AddModelAbsolutePosition(At(80, 3, 80), model, ItemModelWith(), 0, {}, {ModelStack(99, 1)}, false, false,
                                     false, false);
    EXPECT_EQ(f.chunk.m_Models.at(At(80, 3, 80)).m_InitialStoredItems.size(), 1u);
    EXPECT_TRUE(f.chunk.m_Models.at(At(80, 3, 80)).m_StoredItems.empty());
}

TEST(TerrainPlacing, RemovingKeepsOtherLayersAndTheirModelBit)
{
    ChunkFixture f;
    auto cube = Model(0.5, 0.25, 0.25);
    Place(f.chunk, At(10, 0, 10), cube, Desc::FLAG_REPLACEABLE, false, false, false, true);
    Place(f.chunk, At(11, 0, 10, 1), cube, Desc::FLAG_REPLACEABLE, false, false, false, true);
    Place(f.chunk, At(50, 0, 50), cube, 0);
    for (unsigned x : {10u, 11u, 12u})
        f.chunk.At(x, 0, 10).m_Value |= Terrain::MODEL_BIT;
    EXPECT_FALSE(f.chunk.RemoveModelOnlyReplaceable(At(50, 0, 50), nullptr));
    EXPECT_FALSE(f.chunk.RemoveModelAny(At(99, 0, 99), nullptr));
    EXPECT_TRUE(f.chunk.RemoveModelOnlyReplaceable(At(10, 0, 10), nullptr));
    EXPECT_EQ(f.Entries(Cell(10, 0, 10)), 0u);
    EXPECT_EQ(f.Entries(Cell(11, 0, 10)), 1u);
    EXPECT_EQ(f.chunk.At(10, 0, 10).m_Value, 0u);
    EXPECT_EQ(f.chunk.At(11, 0, 10).m_Value, Terrain::MODEL_BIT);
    EXPECT_TRUE(f.chunk.RemoveModelAny(At(11, 0, 10, 1), nullptr));
    EXPECT_TRUE(f.chunk.RemoveModelAny(At(50, 0, 50), nullptr));
    EXPECT_TRUE(f.chunk.m_ModelCells.empty());
    EXPECT_TRUE(f.chunk.m_Models.empty());
    EXPECT_EQ(f.chunk.At(12, 0, 10).m_Value, 0u);
}

TEST(TerrainPlacing, LayerStepsAndPlants)
{
    ChunkFixture f;
    Cell const cell(5, 5, 5);
    f.chunk.m_ModelCells.emplace(cell, Entry{Entry::STACKABLE, 1, 0});
    f.chunk.m_ModelCells.emplace(cell, Entry{Entry::STACKABLE, 1, 2});
    std::bitset<256> used;
    EXPECT_TRUE(f.chunk.GetModelLayerStep(cell, used, 2, false));
    EXPECT_TRUE(used.test(0) && used.test(2) && used.count() == 2);
    used.reset();
    EXPECT_FALSE(f.chunk.GetModelLayerStep(cell, used, 1, false));
    EXPECT_TRUE(f.chunk.GetModelLayerStep(Cell(0, 0, 0), used, 0, true));
    f.chunk.m_ModelCells.emplace(Cell(6, 6, 6), Entry{Entry::STACKABLE | Entry::COMPACT, 1, 4});
    EXPECT_FALSE(f.chunk.GetModelLayerStep(Cell(6, 6, 6), used, 8, true));
    EXPECT_TRUE(f.chunk.GetModelLayerStep(Cell(6, 6, 6), used, 8, false));
    f.chunk.m_ModelCells.emplace(Cell(7, 7, 7), Entry{0, 1, 4});
    EXPECT_FALSE(f.chunk.GetModelLayerStep(Cell(7, 7, 7), used, 8, false));

    // A compact plant three cells high is removed as a whole when a model is placed over one cell.
    ChunkFixture p;
    for (uint32_t dy = 0; dy < 3; ++dy)
    {
        p.chunk.m_ModelCells.emplace(Cell(30, uint8_t(10 + dy), 30), Entry{Entry::COMPACT | (2u << 20) | dy, 1, 0});
        p.chunk.At(30, 10 + dy, 30).m_Value |= Terrain::MODEL_BIT;
    }
    Place(p.chunk, At(30, 11, 30, 1), Model(0.25, 0.25, 0.25), 0);
    EXPECT_EQ(p.Entries(Cell(30, 10, 30)), 0u);
    EXPECT_EQ(p.Entries(Cell(30, 12, 30)), 0u);
    EXPECT_EQ(p.Entries(Cell(30, 11, 30)), 1u);
    EXPECT_EQ(p.chunk.At(30, 12, 30).m_Value, 0u);

    // The item-id form places nothing for an unknown item.
    p.chunk.AddModel(V3(1, 1, 1), 0xDEAD, 0, {}, {}, 0, false, false, false, false);
    EXPECT_EQ(p.chunk.m_Models.size(), 1u);
}

TEST(TerrainPlacing, ChunkRelativeOriginsWrap)
{
    // A terrain 1024 blocks round: a model two blocks wide at block -1 covers blocks 1023 and 0.
    ChunkFixture f(V3(0, 0, 0), 1024);
    f.chunk.AddModel(V3(-1, 0, 3), Model(0.5, 0.25, 0.25), ItemModelWith(), 0, {}, {}, 4, false, false, false, false);
    ASSERT_EQ(f.chunk.m_Models.size(), 1u);
    EXPECT_EQ(f.chunk.m_Models.begin()->first, At(1023, 0, 3, 4));
    EXPECT_EQ(f.Entries(Cell(127, 0, 3)), 0u);
    ASSERT_EQ(f.Entries(Cell(0, 0, 3)), 1u);
    EXPECT_EQ(f.chunk.m_ModelCells.find(Cell(0, 0, 3))->second.m_CellWord, 1u << 16);
    EXPECT_EQ(f.chunk.m_ModelCells.find(Cell(0, 0, 3))->second.m_Layer, 4);
}
