// Terrains of space objects: the ship terrain file they are built from, the shared base, and the
// ship and station kinds.
#include "terrain/specialterrains.h"

#include "common/file.h"
#include "server/settings.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace
{
constexpr char const Magic[8] = {'s', 'h', 'i', 'p', 't', 'e', 'r', 'r'};
constexpr uint32_t MinVersion = 2;
constexpr uint64_t ShipIdOffset = 1ull << 32;
// A vehicle dock widens the hull bounds this far through its open side (blocks).
constexpr long DockReach = 35;

// Exact reads of big-endian values from an open file; a short read fails and leaves the file at
// its end.
class FileReader
{
public:
    explicit FileReader(File_t& file) : m_File(file), m_Size(file.GetSize()) {}

    bool Bytes(void* target, uint64_t count)
    {
        unsigned char* out = static_cast<unsigned char*>(target);
        while (count > 0)
        {
            unsigned int const piece = static_cast<unsigned int>(std::min<uint64_t>(count, 1u << 20));
            unsigned int done = 0;
            m_File.Read(out, piece, done);
            if (done == 0)
                return false;
            out += done;
            count -= done;
        }
        return true;
    }
    template <class T> bool Value(T& value)
    {
        unsigned char bytes[sizeof(T)];
        if (!Bytes(bytes, sizeof bytes))
            return false;
        uint64_t v = 0;
        for (unsigned char b : bytes)
            v = v << 8 | b;
        value = static_cast<T>(v);
        return true;
    }
    uint64_t Position() const { return static_cast<uint64_t>(std::max<int64_t>(0, m_File.GetFilePointer())); }
    uint64_t Left() const { return m_Size > Position() ? m_Size - Position() : 0; }
    bool Seek(uint64_t offset)
    {
        return offset <= m_Size && m_File.MoveFilePointer(static_cast<long>(offset), File_t::FILE_BEGIN) == 0;
    }

private:
    File_t& m_File;
    uint64_t m_Size;
};

// Ship terrain files are named by game data: relative, without "..", and never through a link.
bool OpenShipFile(std::string const& path, File_t& file)
{
    std::filesystem::path const name(path);
    if (path.empty() || name.is_absolute())
        return false;
    for (auto const& part : name)
        if (part == "..")
            return false;
    return file.Open(path, File_t::ACCESS_READ, 1, File_t::OPEN_EXISTING, File_t::FLAG_REGULAR_NO_FOLLOW) == 0;
}

// Reads the header; false for a short header, another magic or a version below 2.
bool ReadFileHeader(FileReader& in, uint32_t& version, uint64_t& columns)
{
    char magic[8];
    return in.Bytes(magic, sizeof magic) && std::memcmp(magic, Magic, sizeof magic) == 0 && in.Value(version) &&
           in.Value(columns) && version >= MinVersion;
}

void Widen(ShipTerrainHeader_t& header, VECTOR3<long, long, long> low, VECTOR3<long, long, long> high)
{
    header.BoundingBoxMin = {std::min(header.BoundingBoxMin.x, low.x), std::min(header.BoundingBoxMin.y, low.y),
                             std::min(header.BoundingBoxMin.z, low.z)};
    header.BoundingBoxMax = {std::max(header.BoundingBoxMax.x, high.x), std::max(header.BoundingBoxMax.y, high.y),
                             std::max(header.BoundingBoxMax.z, high.z)};
}
} // namespace

bool ShipTerrainHeader_t::Read(std::string const& path)
{
    File_t file;
    if (!OpenShipFile(path, file))
        return false;
    FileReader in(file);
    uint64_t count = 0;
    if (!ReadFileHeader(in, Version, ColumnCount) || !in.Value(count))
        return false;
    for (uint64_t i = 0; i < count && in.Left() > 0; ++i)
    {
        SpaceshipSpawnpoint_t point;
        std::string name;
        if (Version < 4)
        {
            if (!in.Value(point.Position.x) || !in.Value(point.Position.y) || !in.Value(point.Position.z))
                continue;
            point.Size = {1, 4, 1};
            point.Flags = SpaceshipSpawnpoint_t::EKind_Spawn | SpaceshipSpawnpoint_t::EDirection_PlusZ << 3;
            name = "SpawnPoint_" + std::to_string(i);
        }
        else
        {
            uint64_t length = 0;
            if (!in.Value(point.Position.x) || !in.Value(point.Position.y) || !in.Value(point.Position.z) ||
                !in.Value(point.Size.x) || !in.Value(point.Size.y) || !in.Value(point.Size.z) || !in.Value(point.Flags) ||
                !in.Value(length) || length > in.Left())
                continue;
            name.resize(length);
            if (!in.Bytes(name.data(), length))
                continue;
            name.resize(std::strlen(name.c_str()));
        }
        Spawnpoints.emplace(std::move(name), point);
    }
    DataOffset = in.Position();

    for (auto const& [name, point] : Spawnpoints)
    {
        VECTOR3<long, long, long> low = point.Position;
        VECTOR3<long, long, long> high(point.Position.x + static_cast<long>(point.Size.x),
                                       point.Position.y + static_cast<long>(point.Size.y),
                                       point.Position.z + static_cast<long>(point.Size.z));
        switch (point.GetKind())
        {
        case SpaceshipSpawnpoint_t::EKind_HullBox:
            Widen(*this, low, high);
            break;
        case SpaceshipSpawnpoint_t::EKind_VehicleDock:
            switch (point.GetDirection())
            {
            case SpaceshipSpawnpoint_t::EDirection_MinusX: low.x -= DockReach; break;
            case SpaceshipSpawnpoint_t::EDirection_PlusX: high.x += DockReach; break;
            case SpaceshipSpawnpoint_t::EDirection_MinusY: low.y -= DockReach; break;
            case SpaceshipSpawnpoint_t::EDirection_PlusY: high.y += DockReach; break;
            case SpaceshipSpawnpoint_t::EDirection_MinusZ: low.z -= DockReach; break;
            case SpaceshipSpawnpoint_t::EDirection_PlusZ: high.z += DockReach; break;
            default: break;
            }
            Widen(*this, low, high);
            break;
        case SpaceshipSpawnpoint_t::EKind_Origin:
            Origin = point.GetCentre();
            break;
        case SpaceshipSpawnpoint_t::EKind_Camera:
            CameraPoints.push_back(point.GetCentre());
            break;
        default:
            break;
        }
    }
    return true;
}

void SpaceObjectTerrain::ReadColumn(std::string const& fileName, ShipTerrainHeader_t const& header,
                                    VECTOR2<long, long> const& column, ChunkContainerSpaceObject_t& part)
{
    File_t file;
    if (header.DataOffset == 0 || !OpenShipFile(fileName, file))
        return;
    FileReader in(file);
    uint32_t version = 0;
    uint64_t columns = 0;
    if (!ReadFileHeader(in, version, columns) || !in.Seek(header.DataOffset))
        return;
    uint64_t blobOffset = 0;
    uint64_t blobLength = 0;
    bool found = false;
    for (uint64_t i = 0; i < columns && !found; ++i)
    {
        int64_t x = 0;
        int64_t z = 0;
        uint64_t reserved = 0;
        if (!in.Value(x) || !in.Value(z) || !in.Value(blobOffset) || !in.Value(blobLength) ||
            (version >= 3 && !in.Value(reserved)))
            return;
        found = x == column.x && z == column.z;
    }
    if (!found || !in.Seek(blobOffset))
        return;
    // Only what the file really holds is read.
    std::vector<unsigned char> blob(std::min(blobLength, in.Left()));
    if (!in.Bytes(blob.data(), blob.size()))
        return;

    std::size_t at = 0;
    auto take = [&blob, &at](auto& value) {
        if (blob.size() - at < sizeof value)
            return false;
        uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof value; ++i)
            v = v << 8 | blob[at + i];
        value = static_cast<std::remove_reference_t<decltype(value)>>(v);
        at += sizeof value;
        return true;
    };
    uint32_t skipped = 0;
    if (version >= 5 && !take(skipped))
        return;
    for (unsigned chunk = 0; chunk < CHUNKS_PER_COLUMN; ++chunk)
    {
        uint32_t boxes = 0;
        if (!take(boxes))
            return;
        for (uint32_t i = 0; i < boxes; ++i)
        {
            EditedBlock_t box;
            if (!take(box.m_Value) || !take(box.m_Start[0]) || !take(box.m_Start[1]) || !take(box.m_Start[2]) ||
                !take(box.m_Extent[0]) || !take(box.m_Extent[1]) || !take(box.m_Extent[2]))
                return;
            part.m_EditedBlocks[chunk].push_back(box);
        }
        uint32_t cells = 0;
        if (!take(cells))
            return;
        for (uint32_t i = 0; i < cells; ++i)
        {
            std::array<uint8_t, 3> cell{};
            ModelDataType model;
            if (!take(cell[0]) || !take(cell[1]) || !take(cell[2]) || !take(model.m_CellWord))
                return;
            part.m_ModelCells[chunk].emplace(cell, model);
        }
    }
}

SpaceObjectTerrain::SpaceObjectTerrain(std::string const& name, std::string const& fileName,
                                       SpaceObject::Address_t const& address)
    : Terrain(name, address.x, address.z, false), m_FileName(fileName)
{
    if (!m_Header.Read(fileName))
        m_Header = ShipTerrainHeader_t{};
}

SpaceObjectTerrain::~SpaceObjectTerrain() = default;

std::vector<Terrain::MovementStep_t> SpaceObjectTerrain::GetTakeOffSequence(VECTOR3<double, double, double> const&,
                                                                            VECTOR3<double, double, double> const&) const
{
    return {};
}

std::vector<Terrain::MovementStep_t> SpaceObjectTerrain::GetLandingSequence(VECTOR3<double, double, double> const&,
                                                                            VECTOR3<double, double, double> const&) const
{
    return {};
}

bool SpaceObjectTerrain::CheckForTransition(VECTOR3<double, double, double> const& p, bool onTerrain) const
{
    if (!m_Header.HasBounds())
        return !onTerrain;
    Vector3d_t const low(m_Header.BoundingBoxMin.x * 0.5, m_Header.BoundingBoxMin.y * 0.5, m_Header.BoundingBoxMin.z * 0.5);
    Vector3d_t const high(m_Header.BoundingBoxMax.x * 0.5, m_Header.BoundingBoxMax.y * 0.5, m_Header.BoundingBoxMax.z * 0.5);
    if (onTerrain)
        return p.x < low.x - 10 || p.x > high.x + 10 || p.y < low.y - 10 || p.y > high.y + 10 || p.z < low.z - 10 ||
               p.z > high.z + 10;
    return low.x < p.x && p.x < high.x && low.y < p.y && p.y < high.y && low.z < p.z && p.z < high.z;
}

double SpaceObjectTerrain::CheckForIntersection(UniversePositionHighPrecision_t const&,
                                                UniversePositionHighPrecision_t const&) const
{
    return 0.0;
}

void SpaceObjectTerrain::GenerateBigChunkContainer(BigChunkContainer_t* bigChunk, QueueThreadMemory_t&, unsigned char)
{
    if (bigChunk == nullptr)
        return;
    float progress = bigChunk->m_LoadingProgress.load();
    while (progress < 1.0f && !bigChunk->m_LoadingProgress.compare_exchange_weak(progress, 1.0f))
    {
    }
}

void SpaceObjectTerrain::GenerateChunkContainer(ChunkContainer_t& column, std::array<BigChunkContainer_t*, 9> const&,
                                                QueueThreadMemory_t&, TerrainThreadMemory_t&,
                                                VECTOR2<long, long> const& position, unsigned char mode)
{
    if ((mode & 1) == 0)
        return;
    auto* part = dynamic_cast<ChunkContainerSpaceObject_t*>(column.m_KindData.Get());
    if (part == nullptr)
    {
        part = new ChunkContainerSpaceObject_t;
        column.m_KindData = MakeShared<ChunkContainerBase_t>(part);
    }
    ReadColumn(m_FileName, m_Header, position, *part);
}

void SpaceObjectTerrain::GenerateBigChunkContainer(BigChunkContainer_t* const*, BigChunkContainer_t* const*,
                                                   QueueThreadMemory_t&, unsigned char, unsigned char)
{
}

bool SpaceObjectTerrain::GenerateFullChunk(QueueThreadMemory_t&, TerrainThreadMemory_t&, FullChunk_t& chunk,
                                           VECTOR3<long, long, long> const& position, ChunkContainer_t& column, uint64_t,
                                           bool)
{
    auto const* part = dynamic_cast<ChunkContainerSpaceObject_t const*>(column.m_KindData.Get());
    if (part != nullptr)
        return FillChunk(*part, position.y, chunk);
    chunk.Fill(BlockDataType(gAir));
    return false;
}

bool SpaceObjectTerrain::FillChunk(ChunkContainerSpaceObject_t const& part, long chunkY, FullChunk_t& chunk)
{
    chunk.Fill(BlockDataType(gAir));
    long const index = chunkY / 64;
    if (chunkY < 0 || index >= long(CHUNKS_PER_COLUMN))
        return false;
    EditList_t const& boxes = part.m_EditedBlocks[index];
    // Start cells count from 1; cells outside the chunk are left out.
    for (EditedBlock_t const& box : boxes)
    {
        unsigned from[3];
        unsigned to[3];
        for (int axis = 0; axis < 3; ++axis)
        {
            from[axis] = std::max(1u, unsigned(box.m_Start[axis])) - 1;
            to[axis] = std::min(128u, unsigned(box.m_Start[axis]) + box.m_Extent[axis] - 1);
        }
        for (unsigned x = from[0]; x < to[0]; ++x)
            for (unsigned y = from[1]; y < to[1]; ++y)
                for (unsigned z = from[2]; z < to[2]; ++z)
                    chunk.At(x, y, z) = BlockDataType(box.m_Value);
    }
    return !boxes.empty();
}

void SpaceObjectTerrain::OnBlockUpdate(PhaseChunkContainer_t&, Chunk_t&, Cell_t const&, BlockDataType const&,
                                       BlockDataType const&)
{
}

void SpaceObjectTerrain::OnRemoveBigChunk(VECTOR2<long, long> const&) {}

std::vector<Terrain::NPCSpawnDesc> SpaceObjectTerrain::GetNpcSpawnDescs(ChunkContainer_t const&) const
{
    return {};
}

std::vector<Terrain::GeneratedModel_t> SpaceObjectTerrain::GetGeneratedModels(ChunkContainer_t const&) const
{
    return {};
}

std::vector<Terrain::TerrainPhases_t> SpaceObjectTerrain::GetAllPhasesCombinations(ChunkContainer_t const&) const
{
    return {};
}

void SpaceObjectTerrain::GetNpcLevel(ChunkContainer_t const&, VECTOR3<long, long, long> const&, unsigned char& level,
                                     unsigned char& levelRange) const
{
    level = 1;
    levelRange = 0;
}

SpaceShipTerrain::SpaceShipTerrain(std::string const& fileName, unsigned long shipId, bool createFolders)
    : SpaceObjectTerrain("SpaceShips/" + std::to_string(shipId - ShipIdOffset) + "/", fileName,
                         SpaceObject::Address_t(VECTOR3<long, long, long>(0, 0, 0), shipId))
{
    if (!createFolders)
        return;
    std::string const& world = Settings::GetWorldFolder();
    MkDir(world + "SpaceShips");
    MkDir(world + "SpaceShips/" + std::to_string(shipId - ShipIdOffset));
}

SpaceShipTerrain::~SpaceShipTerrain() = default;

SpaceStationTerrain::SpaceStationTerrain(std::string const& folder, std::string const& fileName,
                                         SpaceObject::Address_t const& address,
                                         SharedPointer<SpaceStation::Type_t const> const& type)
    : SpaceObjectTerrain(folder, fileName, address), m_StationType(type)
{
}

SpaceStationTerrain::~SpaceStationTerrain() = default;
