// Model files: header forms of each version, collision boxes and their units, the shared cache, and
// damaged files refused.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "content/model.h"
#include "model_writer.h"

using modeltest::Box;
using modeltest::Mesh;
using modeltest::Model;

namespace {

SharedPointer<AnimatedModel> Load(Model const& model) {
  return AnimatedModel::LoadFromMemory("test", modeltest::Write(model));
}

Model Sample(uint32_t version) {
  Model model;
  model.m_Version = version;
  model.m_Anchor = {1, 2, 3};
  model.m_Pivot = {4, 5, 6};
  model.m_Size = {1.0, 0.3, 2.25};
  Mesh door;
  door.m_Name = "door";
  door.m_A = 2, door.m_B = 1, door.m_C = 3, door.m_D = 2;
  door.m_GeometryLength = 33;
  door.m_Boxes = {{7, {1, 2, 3}, {1, 2, 3}}, {7, {0, 0, 0}, {4, 4, 4}}, {9, {-1, -2, -3}, {5, 6, 7}}};
  Mesh frame;
  frame.m_Name = std::string("ab\0cde", 6);
  model.m_Meshes = {door, frame};
  return model;
}

// A folder of its own as working directory: model paths are relative, like the server's.
class ModelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Previous = std::filesystem::current_path();
    m_Folder = std::filesystem::temp_directory_path() / ("vs-model-" + std::to_string(::getpid()) + "-" +
                                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_Folder);
    std::filesystem::create_directories(m_Folder / "models");
    std::filesystem::current_path(m_Folder);
    LOCK lock(AnimatedModel::ModelMapMutex);
    AnimatedModel::ModelMap.clear();
  }
  void TearDown() override {
    {
      LOCK lock(AnimatedModel::ModelMapMutex);
      AnimatedModel::ModelMap.clear();
    }
    std::filesystem::current_path(m_Previous);
    std::filesystem::remove_all(m_Folder);
  }
  void Put(std::string const& name, std::vector<unsigned char> const& bytes) {
    std::ofstream(m_Folder / name, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()), bytes.size());
  }
  std::filesystem::path m_Previous, m_Folder;
};

}  // namespace

TEST(ModelFile, VersionsAndBoxUnits) {
  for (uint32_t version : {4u, 11u, 13u, 14u}) {
    SCOPED_TRACE(version);
    const SharedPointer<AnimatedModel> model = Load(Sample(version));
    ASSERT_TRUE(model);
    EXPECT_EQ(model->GetAnchor(), (VECTOR3<double, double, double>(1, 2, 3)));
    EXPECT_EQ(model->GetPivot(), (VECTOR3<double, double, double>(4, 5, 6)));
    EXPECT_EQ(model->GetModelSizeInBlocks(), (VECTOR3<long, long, long>(4, 2, 9)));
    auto const& meshes = model->GetMeshes();
    ASSERT_EQ(meshes.size(), 2u);
    ASSERT_TRUE(meshes.count("door"));
    EXPECT_TRUE(meshes.count("ab"));  // the name ends at its first zero byte
    auto const& boxes = meshes.at("door").m_Boxes;
    if (version < 10) {
      EXPECT_TRUE(boxes.empty());
      continue;
    }
    ASSERT_EQ(boxes.size(), 2u);
    ASSERT_EQ(boxes.at(7).size(), 2u);
    const AnimatedModel::Box_t first = boxes.at(7)[0];
    if (version <= 13) {  // stored in 1/32 units, kept covering whole cells
      EXPECT_EQ(first.first, (VECTOR3<long, long, long>(4, 8, 12)));
      EXPECT_EQ(first.second, (VECTOR3<long, long, long>(7, 11, 15)));
    } else {
      EXPECT_EQ(first.first, (VECTOR3<long, long, long>(1, 2, 3)));
      EXPECT_EQ(first.second, (VECTOR3<long, long, long>(1, 2, 3)));
    }
  }
}

TEST(ModelFile, HeaderOfVersion4IsShort) {
  Model model;
  model.m_Version = 4;
  model.m_Size = {0.5, 0.5, 0.5};
  const auto bytes = modeltest::Write(model);
  EXPECT_EQ(bytes.size(), 96u);
  const SharedPointer<AnimatedModel> loaded = AnimatedModel::LoadFromMemory("m", bytes);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->GetMeshes().empty());
  EXPECT_EQ(loaded->GetHalfExtent(), (VECTOR3<double, double, double>(0.5, 0.5, 0.5)));
}

TEST(ModelFile, DamagedFilesAreRefused) {
  struct Row {
    char const* what;
    std::vector<unsigned char> bytes;
  };
  std::vector<Row> rows;
  auto bytes = modeltest::Write(Sample(11));
  rows.push_back({"short start", {bytes.begin(), bytes.begin() + 11}});
  auto wrong = bytes;
  wrong[0] = 'X';
  rows.push_back({"wrong magic", wrong});
  rows.push_back({"short header", {bytes.begin(), bytes.begin() + 200}});
  auto old = bytes;
  old[11] = 3;
  rows.push_back({"version 3", old});
  Model many = Sample(14);
  many.m_MeshCountOverride = 8193;
  rows.push_back({"8193 meshes", modeltest::Write(many)});
  Model second = Sample(14);
  second.m_SecondCount = 8193;
  rows.push_back({"second count", modeltest::Write(second)});
  Model twice = Sample(12);
  twice.m_Meshes[1].m_Name = "door";
  rows.push_back({"mesh name twice", modeltest::Write(twice)});
  Model elements = Sample(12);
  elements.m_Meshes[0].m_A = 1048577;
  elements.m_Meshes[0].m_GeometryBytes = 0;
  rows.push_back({"count A", modeltest::Write(elements)});
  Model missing = Sample(14);
  missing.m_MeshCountOverride = 3;
  rows.push_back({"mesh missing", modeltest::Write(missing)});
  Model shortGeometry = Sample(12);
  shortGeometry.m_Meshes[1].m_C = 2, shortGeometry.m_Meshes[1].m_D = 2;
  shortGeometry.m_Meshes[1].m_ShortGeometry = true;
  rows.push_back({"geometry skip past the body", modeltest::Write(shortGeometry)});
  Model hugeSkip = Sample(14);
  hugeSkip.m_Meshes[1].m_GeometryLength = 0xFFFFFFFFu;
  hugeSkip.m_Meshes[1].m_GeometryBytes = 16;
  auto hugeBytes = modeltest::Write(hugeSkip);
  rows.push_back({"geometry length past the body", hugeBytes});
  auto packed = modeltest::Write(Sample(13));
  packed.resize(packed.size() - 5);
  rows.push_back({"cut LZMA body", packed});
  auto cut = modeltest::Write(Sample(10));
  cut.resize(cut.size() - 100);
  rows.push_back({"cut body", cut});
  for (Row const& row : rows) EXPECT_FALSE(AnimatedModel::LoadFromMemory("m", row.bytes)) << row.what;

  Model limit = Sample(14);
  limit.m_MeshCountOverride = 8192;
  limit.m_Meshes.clear();
  EXPECT_FALSE(Load(limit));  // passes the count check, then misses its meshes
  limit.m_MeshCountOverride = -1;
  EXPECT_TRUE(Load(limit));
}

TEST(ModelFile, LzmaBodyLargerThanTheLimitIsRefused) {
  const unsigned long previous = AnimatedModel::MaxBodySize;
  Model big = Sample(13);
  big.m_Meshes[0].m_C = 1000, big.m_Meshes[0].m_D = 1000;  // 2 MB of zero geometry, packs small
  const auto bytes = modeltest::Write(big);
  EXPECT_TRUE(AnimatedModel::LoadFromMemory("m", bytes));
  AnimatedModel::MaxBodySize = 1 << 20;
  EXPECT_FALSE(AnimatedModel::LoadFromMemory("m", bytes));
  AnimatedModel::MaxBodySize = previous;
}

TEST_F(ModelFiles, OneCacheAcrossThreads) {
  Put("models/chair.vmod", modeltest::Write(Sample(14)));
  constexpr int Threads = 8;
  std::vector<SharedPointer<AnimatedModel>> seen(Threads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < Threads; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < Threads) std::this_thread::yield();
      seen[i] = AnimatedModel::LoadFromFile("models/chair.vmod");
    });
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(seen[0]);
  for (auto const& model : seen) EXPECT_EQ(model, seen[0]);

  // The cache answers without the file.
  std::filesystem::remove(m_Folder / "models/chair.vmod");
  EXPECT_EQ(AnimatedModel::LoadFromFile("models/chair.vmod"), seen[0]);

  // Unload only removes a model nobody else holds.
  AnimatedModel::Unload(seen[0]);
  EXPECT_EQ(AnimatedModel::LoadFromFile("models/chair.vmod"), seen[0]);
  SharedPointer<AnimatedModel> last = seen[0];
  seen.clear();
  AnimatedModel::Unload(last);
  EXPECT_FALSE(AnimatedModel::LoadFromFile("models/chair.vmod"));
}

TEST_F(ModelFiles, PathsOutsideTheFolderAndBrokenFilesAreNotCached) {
  Put("models/broken.vmod", {'3', 'd'});
  EXPECT_FALSE(AnimatedModel::LoadFromFile("models/broken.vmod"));
  EXPECT_FALSE(AnimatedModel::LoadFromFile("models/missing.vmod"));
  Put("models/good.vmod", modeltest::Write(Sample(4)));
  std::filesystem::create_symlink(m_Folder / "models/good.vmod", m_Folder / "models/link.vmod");
  EXPECT_FALSE(AnimatedModel::LoadFromFile("models/link.vmod"));
  EXPECT_FALSE(AnimatedModel::LoadFromFile((m_Folder / "models/good.vmod").string()));
  EXPECT_FALSE(AnimatedModel::LoadFromFile("models/../models/good.vmod"));
  EXPECT_TRUE(AnimatedModel::LoadFromFile("models/good.vmod"));
  LOCK lock(AnimatedModel::ModelMapMutex);
  EXPECT_EQ(AnimatedModel::ModelMap.size(), 1u);
}
