#include "content/model.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "common/algorithms.h"
#include "common/file.h"

std::map<std::string, SharedPointer<AnimatedModel>> AnimatedModel::ModelMap;
MUTEX AnimatedModel::ModelMapMutex;
unsigned long AnimatedModel::MaxBodySize = 256ul << 20;

namespace {

// Bounds-checked big-endian reader over a byte range; every read fails once the range is exhausted.
class Reader {
 public:
  Reader(unsigned char const* data, unsigned long size) : m_Data(data), m_Size(size) {}

  unsigned long Left() const { return m_Size - m_Position; }
  bool Skip(unsigned __int128 n) {
    if (n > Left()) return false;
    m_Position += static_cast<unsigned long>(n);
    return true;
  }
  bool Bytes(unsigned long n, unsigned char const*& out) {
    if (n > Left()) return false;
    out = m_Data + m_Position;
    m_Position += n;
    return true;
  }
  template <class T>
  bool Read(T& value) {
    static_assert(std::is_integral_v<T> || std::is_floating_point_v<T>);
    if (sizeof(T) > Left()) return false;
    unsigned char bytes[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = m_Data[m_Position + sizeof(T) - 1 - i];
    std::memcpy(&value, bytes, sizeof(T));
    m_Position += sizeof(T);
    return true;
  }
  bool ReadVector(VECTOR3<double, double, double>& v) { return Read(v.x) && Read(v.y) && Read(v.z); }
  bool ReadCorner(VECTOR3<long, long, long>& v) { return Read(v.x) && Read(v.y) && Read(v.z); }
  unsigned long Position() const { return m_Position; }

 private:
  unsigned char const* m_Data;
  unsigned long m_Size;
  unsigned long m_Position = 0;
};

unsigned long HeaderLength(uint32_t version) {
  if (version == 4) return 96;
  if (version == 5) return 144;
  if (version <= 13) return 220;
  return 221;
}

// Corners of versions 10 to 13 are in 1/32 units; the scaled box still covers the whole cells it named.
long ScaleLower(long v) { return static_cast<long>(static_cast<unsigned long>(v) * 4u); }
long ScaleUpper(long v) { return static_cast<long>(static_cast<unsigned long>(v) * 4u + 3u); }

// Files named by data are read only as relative paths without "..", and never through a link.
bool IsAcceptablePath(std::string const& name) {
  if (name.empty() || name[0] == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = name.find('/', start);
    const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  struct stat info;
  if (::lstat(name.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode);
}

}  // namespace

bool AnimatedModel::Parse(std::vector<unsigned char> const& bytes) {
  Reader file(bytes.data(), bytes.size());
  unsigned char const* magic = nullptr;
  uint32_t version = 0;
  if (!file.Bytes(8, magic) || std::memcmp(magic, "3dmodexp", 8) != 0 || !file.Read(version)) return false;
  if (version < MIN_VERSION) return false;
  const unsigned long headerLength = HeaderLength(version);
  if (bytes.size() < headerLength) return false;
  uint32_t meshCount = 0;
  uint32_t secondCount = 0;
  uint32_t thirdCount = 0;
  file.Read(meshCount);
  file.Read(secondCount);
  file.Read(thirdCount);
  if (meshCount > MAX_MESHES || secondCount > MAX_MESHES || thirdCount > MAX_MESHES) return false;
  file.ReadVector(m_Anchor);
  file.ReadVector(m_Pivot);
  file.ReadVector(m_Size);

  std::vector<unsigned char> unpacked;
  unsigned char const* body = bytes.data() + headerLength;
  unsigned long bodySize = bytes.size() - headerLength;
  if (version >= 13) {
    if (!DecompressDataLZMA(body, bodySize, unpacked, MaxBodySize)) unpacked.clear();
    body = unpacked.data();
    bodySize = unpacked.size();
  }

  Reader in(body, bodySize);
  for (uint32_t i = 0; i < meshCount; ++i) {
    uint32_t a = 0, b = 0, c = 0, d = 0, nameLength = 0, groupCount = 0, geometryLength = 0;
    if (!in.Read(a) || !in.Read(b) || !in.Read(c) || !in.Read(d)) return false;
    if (version >= 5 && !in.Skip(48)) return false;
    if (!in.Read(nameLength)) return false;
    if (version >= 10 && !in.Read(groupCount)) return false;
    if (version >= 14 && !in.Read(geometryLength)) return false;
    if (a > MAX_MESH_ELEMENTS || b > MAX_MESH_ELEMENTS) return false;
    unsigned char const* nameBytes = nullptr;
    if (!in.Bytes(nameLength, nameBytes)) return false;
    const void* zero = nameLength != 0 ? std::memchr(nameBytes, 0, nameLength) : nullptr;
    const std::size_t length = zero ? static_cast<unsigned char const*>(zero) - nameBytes : nameLength;
    std::string name(reinterpret_cast<char const*>(nameBytes), length);
    const auto inserted = m_Meshes.emplace(name, Mesh_t());
    if (!inserted.second) return false;
    Mesh_t& mesh = inserted.first->second;
    mesh.m_Name = name;

    if (version == 10 || version == 11) {
      if (static_cast<unsigned long>(groupCount) * 52 > in.Left()) return false;
      for (uint32_t g = 0; g < groupCount; ++g) {
        uint32_t key = 0;
        Box_t box;
        if (!in.Read(key) || !in.ReadCorner(box.first) || !in.ReadCorner(box.second)) return false;
        box.first = {ScaleLower(box.first.x), ScaleLower(box.first.y), ScaleLower(box.first.z)};
        box.second = {ScaleUpper(box.second.x), ScaleUpper(box.second.y), ScaleUpper(box.second.z)};
        mesh.m_Boxes[key].push_back(box);
      }
    } else if (version >= 12) {
      if (static_cast<unsigned long>(groupCount) * 12 > in.Left()) return false;
      for (uint32_t g = 0; g < groupCount; ++g) {
        uint32_t key = 0;
        uint64_t boxCount = 0;
        if (!in.Read(key) || !in.Read(boxCount)) return false;
        if (boxCount > in.Left() / 48) return false;
        std::vector<Box_t>& boxes = mesh.m_Boxes[key];
        for (uint64_t n = 0; n < boxCount; ++n) {
          Box_t box;
          in.ReadCorner(box.first);
          in.ReadCorner(box.second);
          if (version <= 13) {
            box.first = {ScaleLower(box.first.x), ScaleLower(box.first.y), ScaleLower(box.first.z)};
            box.second = {ScaleUpper(box.second.x), ScaleUpper(box.second.y), ScaleUpper(box.second.z)};
          }
          boxes.push_back(box);
        }
      }
    }

    // The geometry is skipped; a skip past the end of the body means the counts are damaged.
    unsigned __int128 skip;
    if (version >= 14)
      skip = geometryLength;
    else
      skip = static_cast<unsigned __int128>(c) * d * 2 + (static_cast<unsigned __int128>(a) + b) * 40;
    if (!in.Skip(skip)) return false;
  }
  return true;
}

SharedPointer<AnimatedModel> AnimatedModel::LoadFromMemory(std::string const& name,
                                                           std::vector<unsigned char> const& bytes) {
  SharedPointer<AnimatedModel> model = MakeShared(new AnimatedModel(name));
  if (!model->Parse(bytes)) return {};
  return model;
}

SharedPointer<AnimatedModel> AnimatedModel::LoadFromFile(std::string const& name) {
  {
    LOCK lock(ModelMapMutex, INFINITE);
    const auto found = ModelMap.find(name);
    if (found != ModelMap.end()) return found->second;
  }
  if (!IsAcceptablePath(name)) return {};
  File_t file;
  if (file.Open(name, File_t::ACCESS_READ, 1, File_t::OPEN_EXISTING, 0) != 0) return {};
  // The body of an unpacked model is at most the decompression limit, so a larger file is damaged.
  if (file.GetSize() > MaxBodySize + 4096) return {};
  MemoryFile_t contents(file);
  file.Close();
  SharedPointer<AnimatedModel> model = LoadFromMemory(name, contents.GetData());
  if (!model) return {};
  LOCK lock(ModelMapMutex, INFINITE);
  const auto inserted = ModelMap.emplace(name, model);
  return inserted.first->second;
}

void AnimatedModel::Unload(SharedPointer<AnimatedModel> const& model) {
  if (!model) return;
  LOCK lock(ModelMapMutex, INFINITE);
  if (model.GetStrongCount() != 2) return;
  const auto found = ModelMap.find(model->m_FileName);
  if (found != ModelMap.end() && found->second == model) ModelMap.erase(found);
}

namespace {
// A size from a damaged file (NaN, infinite, beyond 64 bits) counts as 0 blocks.
long BlocksOf(double halfExtent) {
  const double blocks = std::ceil(4.0 * halfExtent);
  if (!(blocks > -9.2e18 && blocks < 9.2e18)) return 0;
  return static_cast<long>(blocks);
}
}  // namespace

VECTOR3<long, long, long> AnimatedModel::GetModelSizeInBlocks() const {
  return {BlocksOf(m_Size.x), BlocksOf(m_Size.y), BlocksOf(m_Size.z)};
}
