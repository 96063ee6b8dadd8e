// A test-only writer of model files ("3dmodexp"), so that the loader is tested against files whose
// every byte the test controls: versions 4 to 14, meshes with names, box groups and geometry bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/algorithms.h"
#include "common/math.h"

namespace modeltest {

struct Box {
  uint32_t m_Group = 0;
  VECTOR3<long, long, long> m_Lower, m_Upper;
};

struct Mesh {
  std::string m_Name;               // written as is (may hold zero bytes)
  uint32_t m_A = 0, m_B = 0, m_C = 0, m_D = 0;
  std::vector<Box> m_Boxes;         // grouped by m_Group in order of first appearance (version 12+)
  uint32_t m_GeometryLength = 0;    // version 14+
  bool m_ShortGeometry = false;     // leave out the last geometry byte
  long m_GeometryBytes = -1;        // writes this many geometry bytes instead of what the counts ask
};

struct Model {
  uint32_t m_Version = 14;
  VECTOR3<double, double, double> m_Anchor, m_Pivot, m_Size;
  uint32_t m_SecondCount = 0, m_ThirdCount = 0;
  long m_MeshCountOverride = -1;    // writes this count instead of the number of meshes
  std::vector<Mesh> m_Meshes;
};

class Writer {
 public:
  void U32(uint32_t v) { Big(v); }
  void U64(uint64_t v) { Big(v); }
  void I64(int64_t v) { Big(static_cast<uint64_t>(v)); }
  void F64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    Big(bits);
  }
  void Vec(VECTOR3<double, double, double> const& v) { F64(v.x), F64(v.y), F64(v.z); }
  void Corner(VECTOR3<long, long, long> const& v) { I64(v.x), I64(v.y), I64(v.z); }
  void Raw(std::string const& s) { m_Bytes.insert(m_Bytes.end(), s.begin(), s.end()); }
  void Zeros(std::size_t n) { m_Bytes.insert(m_Bytes.end(), n, 0); }
  std::vector<unsigned char> m_Bytes;

 private:
  template <class T>
  void Big(T v) {
    for (int i = sizeof(T) - 1; i >= 0; --i) m_Bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
};

inline std::vector<unsigned char> Write(Model const& model) {
  const uint32_t v = model.m_Version;
  Writer header;
  header.Raw("3dmodexp");
  header.U32(v);
  header.U32(model.m_MeshCountOverride >= 0 ? uint32_t(model.m_MeshCountOverride) : uint32_t(model.m_Meshes.size()));
  header.U32(model.m_SecondCount);
  header.U32(model.m_ThirdCount);
  header.Vec(model.m_Anchor);
  header.Vec(model.m_Pivot);
  header.Vec(model.m_Size);
  if (v >= 5) header.Zeros(48);
  if (v >= 6) header.Zeros(76);
  if (v >= 14) header.Zeros(1);

  Writer body;
  for (Mesh const& mesh : model.m_Meshes) {
    std::vector<uint32_t> groups;
    for (Box const& box : mesh.m_Boxes) {
      bool seen = false;
      for (uint32_t g : groups) seen = seen || g == box.m_Group;
      if (!seen) groups.push_back(box.m_Group);
    }
    body.U32(mesh.m_A), body.U32(mesh.m_B), body.U32(mesh.m_C), body.U32(mesh.m_D);
    if (v >= 5) body.Zeros(48);
    body.U32(uint32_t(mesh.m_Name.size()));
    if (v >= 10) body.U32(v <= 11 ? uint32_t(mesh.m_Boxes.size()) : uint32_t(groups.size()));
    if (v >= 14) body.U32(mesh.m_GeometryLength);
    body.Raw(mesh.m_Name);
    if (v == 10 || v == 11) {
      for (Box const& box : mesh.m_Boxes) body.U32(box.m_Group), body.Corner(box.m_Lower), body.Corner(box.m_Upper);
    } else if (v >= 12) {
      for (uint32_t g : groups) {
        uint64_t count = 0;
        for (Box const& box : mesh.m_Boxes) count += box.m_Group == g;
        body.U32(g);
        body.U64(count);
        for (Box const& box : mesh.m_Boxes)
          if (box.m_Group == g) body.Corner(box.m_Lower), body.Corner(box.m_Upper);
      }
    }
    std::size_t geometry = v >= 14 ? mesh.m_GeometryLength
                                   : std::size_t(mesh.m_C) * mesh.m_D * 2 + (std::size_t(mesh.m_A) + mesh.m_B) * 40;
    if (mesh.m_ShortGeometry && geometry > 0) --geometry;
    if (mesh.m_GeometryBytes >= 0) geometry = std::size_t(mesh.m_GeometryBytes);
    body.Zeros(geometry);
  }
  std::vector<unsigned char> file = header.m_Bytes;
  if (v >= 13) {
    std::vector<unsigned char> packed;
    CompressDataLZMA(body.m_Bytes.data(), body.m_Bytes.size(), packed);
    file.insert(file.end(), packed.begin(), packed.end());
  } else {
    file.insert(file.end(), body.m_Bytes.begin(), body.m_Bytes.end());
  }
  return file;
}

}  // namespace modeltest
