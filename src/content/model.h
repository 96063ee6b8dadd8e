// Animated model files (magic "3dmodexp", versions 4 and above). The server keeps only what it needs
// of a model: its three header vectors (anchor, pivot, half extent), its mesh names and each mesh's
// collision boxes; the geometry is skipped.
//
// Contract for callers:
// - `LoadFromFile` shares one object per file name through a process-wide cache guarded by
//   `ModelMapMutex`; files are read without that lock, and when two threads load the same new
//   file the first insertion wins and both get that object.
// - A loaded model never changes; any thread reads it without a lock.
// - Model files are untrusted: every count, skip and decompressed size is bounded by the bytes that
//   are really there (and the LZMA body by `MaxBodySize`); a damaged file loads as an empty pointer,
//   caches nothing and is left as it is.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/crossplatform.h"
#include "common/math.h"
#include "common/mutex.h"

class AnimatedModel {
 public:
  using Box_t = std::pair<VECTOR3<long, long, long>, VECTOR3<long, long, long>>;  // lower, upper (inclusive)

  struct Mesh_t {
    std::string m_Name;
    // Collision boxes by group key, corners in units of 1/128.
    std::map<uint32_t, std::vector<Box_t>> m_Boxes;
  };

  // Limits of the file format.
  static constexpr uint32_t MIN_VERSION = 4;
  static constexpr uint32_t MAX_MESHES = 8192;
  static constexpr uint32_t MAX_MESH_ELEMENTS = 1048576;
  // Largest decompressed body of an LZMA-packed model (a setting; the default fits every model).
  static unsigned long MaxBodySize;

  explicit AnimatedModel(std::string fileName) : m_FileName(std::move(fileName)) {}

  // The cached model of a file, loaded on first use; empty when it cannot be loaded.
  static SharedPointer<AnimatedModel> LoadFromFile(std::string const& name);
  // Parses a model from bytes already in memory (no cache); empty when they are not a valid model.
  static SharedPointer<AnimatedModel> LoadFromMemory(std::string const& name, std::vector<unsigned char> const& bytes);
  // Removes a model from the cache when only the caller and the cache hold it.
  static void Unload(SharedPointer<AnimatedModel> const& model);

  // Blocks covered per axis: ceil(4 x half extent).
  VECTOR3<long, long, long> GetModelSizeInBlocks() const;

  VECTOR3<double, double, double> const& GetHalfExtent() const { return m_Size; }
  VECTOR3<double, double, double> const& GetPivot() const { return m_Pivot; }
  VECTOR3<double, double, double> const& GetAnchor() const { return m_Anchor; }
  std::string const& GetFileName() const { return m_FileName; }
  std::map<std::string, Mesh_t> const& GetMeshes() const { return m_Meshes; }

  VECTOR3<double, double, double> m_Size;    // half extent: third header vector
  VECTOR3<double, double, double> m_Pivot;   // second header vector
  VECTOR3<double, double, double> m_Anchor;  // first header vector
  std::string m_FileName;
  std::map<std::string, Mesh_t> m_Meshes;

  static std::map<std::string, SharedPointer<AnimatedModel>> ModelMap;
  static MUTEX ModelMapMutex;  // guards ModelMap

 private:
  // Fills this model from a whole file's bytes; false when they are not a valid model.
  bool Parse(std::vector<unsigned char> const& bytes);
};
