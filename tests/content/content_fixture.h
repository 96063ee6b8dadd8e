// Shared set-up of the content tests: a private temporary folder, the start-up and initialization
// logs captured into files there, and item registries emptied before and after each test.
#pragma once

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "common/logger.h"
#include "content/items.h"
#include "content/model.h"
#include "content/xmlmodification.h"

namespace contenttest {

inline void ResetItemRegistries() {
  ItemManager::Items.clear();
  ItemManager::SolidBlocks.fill({});
  ItemManager::Liquids.fill({});
  ItemManager::TransparentBlocks.fill({});
  ItemManager::SemiTransparentBlocks.fill({});
  ItemManager::CoverBlocks.fill({});
  ItemManager::Plants.fill({});
  ItemManager::Ores.fill({});
  ItemManager::GroundTypes.clear();
  ItemManager::GroundTypeNames.clear();
  ItemManager::Cooldowns.clear();
  ItemManager::FunctionsOnInitialize2.clear();
  ItemModel::ModelInteractionsByType.clear();
  ItemWeapon::WeaponTypes.clear();
  ItemWeapon::WeaponTypesIndices.clear();
  ItemArmor::ArmorMaterials.clear();
  ItemArmor::ArmorMaterialsIndices.clear();
  ItemEquipment::SecondaryStatFactors.clear();
  ItemEquipment::AllStatNames.clear();
  XmlModification::Clear();
}

inline std::string ReadFile(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(std::filesystem::path const& path, std::string const& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Folder = std::filesystem::temp_directory_path() /
               ("vs-content-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_Folder);
    std::filesystem::create_directories(m_Folder / "data");
    Logger::AddLogger(Logger::STARTUP_LOG, (m_Folder / "startup-log.txt").string(), true);
    Logger::AddLogger(Logger::INITIALIZATION_LOG, (m_Folder / "initialization-log.txt").string(), true);
    ResetItemRegistries();
    ItemManager::DataFolder = (m_Folder / "data").string() + "/";
    XmlModification::Path = (m_Folder / "data" / "modify.xml").string();
  }
  void TearDown() override {
    ResetItemRegistries();
    ItemManager::doc.reset();
    ItemManager::DataFolder = "data/";
    XmlModification::Path = "data/modify.xml";
    Logger::Shutdown();
    std::filesystem::remove_all(m_Folder);
  }

  std::string StartupLog() {
    Logger::Flush(Logger::STARTUP_LOG);
    return ReadFile(m_Folder / "startup-log.txt");
  }
  std::string InitializationLog() {
    Logger::Flush(Logger::INITIALIZATION_LOG);
    return ReadFile(m_Folder / "initialization-log.txt");
  }
  void WriteData(std::string const& name, std::string const& text) { WriteFile(m_Folder / "data" / name, text); }

  std::filesystem::path m_Folder;
};

}  // namespace contenttest
