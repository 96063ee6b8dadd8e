// Writes the ship terrain file of the sample world's starter ship: a deck of 32 x 32 blocks with
// walls eight blocks high around it, a character spawn point in the middle of the deck, the
// origin, one camera point and the hull box. The file is version 5 with one chunk column.
//
//   vs-make-ship-terrain <output file>      e.g. data/ships/skiff.ship
//
// All integers are big-endian; positions and sizes are in blocks (half a world unit).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t Version = 5;
constexpr uint32_t BlockValue = 0x20000001u; // solid block 1 ("Bedrock" of data/items.xml)
constexpr int ChunksPerColumn = 32;

enum EKind : uint8_t
{
    Spawn = 0,
    Camera = 1,
    Origin = 5,
    HullBox = 6,
};
constexpr uint8_t DirectionPlusZ = 5 << 3;
constexpr uint8_t DirectionNone = 6 << 3;

struct SpawnPoint
{
    std::string Name;
    int64_t X, Y, Z;
    uint64_t SizeX, SizeY, SizeZ;
    uint8_t Flags;
};

// A box of edited blocks inside chunk 0 of the column; start cells count from 1.
struct EditedBox
{
    uint8_t X, Y, Z, SizeX, SizeY, SizeZ;
};

// The deck lies at block height 78: a character standing on it is at 39.5 world units.
constexpr uint8_t Deck = 78;
constexpr uint8_t Width = 32;
constexpr uint8_t WallHeight = 8;

std::vector<SpawnPoint> const SpawnPoints = {
    {"Camera", 15, 90, -30, 2, 2, 2, uint8_t(Camera | DirectionNone)},
    {"Hull", 0, Deck, 0, Width, WallHeight + 1, Width, uint8_t(HullBox | DirectionNone)},
    {"Origin", 15, Deck + 1, 15, 2, 2, 2, uint8_t(Origin | DirectionNone)},
    {"PlayerSpawn", 14, Deck + 1, 14, 2, 4, 2, uint8_t(Spawn | DirectionPlusZ)},
};

std::vector<EditedBox> const Boxes = {
    {1, Deck + 1, 1, Width, 1, Width},                          // deck
    {1, Deck + 2, 1, 1, WallHeight, Width},                     // wall at x = 0
    {Width, Deck + 2, 1, 1, WallHeight, Width},                 // wall at x = 31
    {2, Deck + 2, 1, Width - 2, WallHeight, 1},                 // wall at z = 0
    {2, Deck + 2, Width, Width - 2, WallHeight, 1},             // wall at z = 31
};

void Put(std::vector<uint8_t>& out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> ColumnBlob()
{
    std::vector<uint8_t> blob;
    Put(blob, 0, 4); // version word, not read
    for (int chunk = 0; chunk < ChunksPerColumn; ++chunk)
    {
        std::vector<EditedBox> const none;
        std::vector<EditedBox> const& boxes = chunk == 0 ? Boxes : none;
        Put(blob, boxes.size(), 4);
        for (EditedBox const& box : boxes)
        {
            Put(blob, BlockValue, 4);
            for (uint8_t const value : {box.X, box.Y, box.Z, box.SizeX, box.SizeY, box.SizeZ})
                blob.push_back(value);
        }
        Put(blob, 0, 4); // model cells
    }
    Put(blob, 0, 4); // placed models
    return blob;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> file;
    for (char const c : std::string("shipterr"))
        file.push_back(static_cast<uint8_t>(c));
    Put(file, Version, 4);
    Put(file, 1, 8); // one column
    Put(file, SpawnPoints.size(), 8);
    for (SpawnPoint const& point : SpawnPoints)
    {
        for (int64_t const v : {point.X, point.Y, point.Z})
            Put(file, static_cast<uint64_t>(v), 8);
        for (uint64_t const v : {point.SizeX, point.SizeY, point.SizeZ})
            Put(file, v, 8);
        file.push_back(point.Flags);
        Put(file, point.Name.size(), 8);
        file.insert(file.end(), point.Name.begin(), point.Name.end());
    }
    std::vector<uint8_t> const blob = ColumnBlob();
    uint64_t const blobOffset = file.size() + 40;
    Put(file, 0, 8); // column x
    Put(file, 0, 8); // column z
    Put(file, blobOffset, 8);
    Put(file, blob.size(), 8);
    Put(file, 0, 8); // reserved
    file.insert(file.end(), blob.begin(), blob.end());

    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!out)
    {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
