// Model items: their item elements, the model-interaction table and the second-pass NPC looks.
#include <pugixml.hpp>

#include <cmath>
#include <cstring>

#include "content/items.h"
#include "content/model.h"
#include "content/species.h"
#include "content/xmlnames.h"

std::map<std::string, ItemModel::InteractionDesc_t> ItemModel::ModelInteractionsByType;

ItemModel::ItemModel() = default;
ItemModel::~ItemModel() = default;

Item::EType ItemModel::GetType() const { return TYPE_MODEL; }
unsigned short ItemModel::GetMaxStackSize() const { return m_StackSize; }

namespace {
using XmlNames::Is;
}  // namespace

void ItemModel::InitializeModelInteraction(pugi::xml_node const& node) {
  InteractionDesc_t desc;
  const std::string type = node.attribute("Type").value();
  desc.m_StartLua = node.attribute("StartLua").value();
  desc.m_EndLua = node.attribute("EndLua").value();
  const std::string kind = node.attribute("InteractionType").value();
  if (kind == "Spaceship")
    desc.m_InteractionType = 1;
  else if (kind == "Teleporter")
    desc.m_InteractionType = 2;
  ModelInteractionsByType.emplace(type, desc);
}

void LoadItemModelInfo(pugi::xml_node const& node, std::vector<ModelVariationSlot>& slots, std::string& fileName,
                       std::map<std::string, pugi::xml_node> const& variationData) {
  for (pugi::xml_node child = node.child("fileName"); child; child = child.next_sibling("fileName"))
    fileName = child.text().get();
  slots = ModelVariationSlot::Load(node, variationData);
}

namespace {

ItemModel::NPCSpawnDesc_t ReadSpawn(pugi::xml_node const& node) {
  ItemModel::NPCSpawnDesc_t spawn;
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (Is(a, "Position")) {
      spawn.m_Position = ItemLoader::DecodeFloat3(a.value());
    } else if (Is(a, "Rotation")) {
      const double quarters = std::round(static_cast<double>(a.as_float()) / 1.5707963267948966);
      const long turns = quarters > -1e18 && quarters < 1e18 ? static_cast<long>(quarters) : 0;
      spawn.m_Rotation = static_cast<unsigned char>(turns & 3);
    } else if (Is(a, "NpcID")) {
      spawn.m_Species = a.as_ullong();
    } else if (Is(a, "Faction")) {
      spawn.m_Faction = a.as_ullong();
    } else if (Is(a, "AI")) {
      spawn.m_AI = a.as_ullong();
    } else if (Is(a, "LevelOffset")) {
      spawn.m_LevelOffset = static_cast<signed char>(a.as_int());
    } else if (Is(a, "HealthFactor")) {
      spawn.m_HealthFactor = a.as_double();
    } else if (Is(a, "Strength")) {
      const std::string strength = a.value();
      if (strength == "Elite")
        spawn.m_Flags = (spawn.m_Flags & ~0x0Cul) | 0x04;
      else if (strength == "Boss")
        spawn.m_Flags = (spawn.m_Flags & ~0x0Cul) | 0x08;
      else if (strength == "Weak")
        spawn.m_Flags |= 0x0C;
    } else if (Is(a, "Attackable")) {
      if (!a.as_bool()) spawn.m_Flags |= 0x40000;
    } else if (Is(a, "AttackableByPlayer")) {
      if (!a.as_bool()) spawn.m_Flags |= 0x8000000;
    }
  }
  return spawn;
}

}  // namespace

void ItemModel::ReadModelItem(pugi::xml_node const& element, std::string const& name, unsigned long id,
                              EQuality quality, unsigned int minLevel, unsigned long sellPrice,
                              std::map<std::string, unsigned long> const& repairs,
                              std::map<std::string, pugi::xml_node> const& variationData) {
  auto* model = new ItemModel();
  SharedPointer<ItemModel> shared = MakeShared(model);
  model->m_ID = id;
  model->m_Name = name;
  model->m_Quality = quality;
  model->m_MinLevel = minLevel;
  model->m_SellPrice = sellPrice;
  model->m_Repairs = repairs;
  model->m_NumStacks = 0;
  unsigned long growthDuration = 0;
  std::vector<pugi::xml_node> spawnElements;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (Is(child, "modelType")) {
      model->m_ModelType = child.text().get();
    } else if (Is(child, "fileName")) {
      model->m_FileName = child.text().get();
    } else if (Is(child, "stackSize")) {
      model->m_StackSize = static_cast<unsigned short>(child.text().as_uint());
      if (model->m_StackSize == 0) model->m_StackSize = 1;
    } else if (Is(child, "canBeActivated")) {
      model->m_ActivationFlags |= ACTIVATION_PLAYER | ACTIVATION_CAN_BE_ACTIVATED;
      for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute()) {
        if (Is(a, "SystemOnly") && a.as_bool())
          model->m_ActivationFlags &= static_cast<unsigned char>(~ACTIVATION_PLAYER);
        else if (Is(a, "AllowSignal") && a.as_bool())
          model->m_ActivationFlags |= ACTIVATION_ALLOW_SIGNAL;
        else if (Is(a, "ToggleOnSignal") && a.as_bool())
          model->m_ActivationFlags |= ACTIVATION_TOGGLE_ON_SIGNAL;
        else if (Is(a, "DeactivateAfterMs"))
          model->m_DeactivateAfter = a.as_uint();
      }
    } else if (Is(child, "randomStates")) {
      for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute()) {
        if (Is(a, "Count"))
          model->m_RandomStateCount = static_cast<unsigned short>(a.as_uint());
        else if (Is(a, "ChangeByActivation") && a.as_bool())
          model->m_ActivationFlags |= ACTIVATION_CHANGE_BY_ACTIVATION;
      }
    } else if (Is(child, "numInteractionSpots")) {
      model->m_InteractionSpots = static_cast<unsigned char>(std::min(child.text().as_uint(), 255u));
    } else if (Is(child, "groundType")) {
      model->m_GroundType = ItemManager::AddGroundType(child.text().get());
    } else if (Is(child, "itemStorage")) {
      if (pugi::xml_attribute count = child.attribute("Count"))
        model->m_StorageSize = static_cast<unsigned short>(count.as_uint());
      Species::PossibleLoot_t loot = Species::LoadPossibleLoot(child);
      model->m_StorageLoot.assign(loot.begin(), loot.end());
    } else if (Is(child, "growth")) {
      for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute()) {
        if (Is(a, "Count")) {
          model->m_GrowthStageCount = static_cast<unsigned char>(a.as_uint());
          if (growthDuration == 0 && model->m_GrowthStageCount > 1)
            growthDuration = (model->m_GrowthStageCount - 1ul) * 10000ul;
        } else if (Is(a, "Duration")) {
          growthDuration = a.as_ullong() * 1000ul;
        }
      }
    } else if (Is(child, "harvestingLoot")) {
      if (pugi::xml_attribute seeds = child.attribute("Seeds")) {
        const double value = seeds.as_double();
        model->m_SeedProbability = value < 0.0 ? 0.0 : std::min(1.0, value);
      }
      for (pugi::xml_node item = child.child("item"); item; item = item.next_sibling("item")) {
        const unsigned long itemId = item.attribute("ID").as_ullong();
        if (itemId == 0) continue;
        LootCounts_t* counts = nullptr;
        for (pugi::xml_node option = item.first_child(); option; option = option.next_sibling()) {
          if (option.type() != pugi::node_element) continue;
          const unsigned short num = static_cast<unsigned short>(option.attribute("Num").as_uint());
          const double probability = option.attribute("Probability").as_double();
          if (num == 0 || !(probability > 0.0)) continue;
          if (counts == nullptr) {
            model->m_HarvestingLoot.emplace_back(itemId, LootCounts_t());
            counts = &model->m_HarvestingLoot.back().second;
          }
          counts->emplace_back(num, probability);
        }
      }
    } else if (Is(child, "plantFlags")) {
      for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute()) {
        if (Is(a, "GenerateInLiquid") && a.as_bool())
          model->m_PlantFlags |= 1;
        else if (Is(a, "AllowInGround") && a.as_bool())
          model->m_PlantFlags |= 2;
        else if (Is(a, "MinDistanceFromSurface"))
          model->m_MinDistanceFromSurface = static_cast<short>(a.as_int());
      }
    } else if (Is(child, "npcSpawn")) {
      model->m_NPCSpawns.push_back(ReadSpawn(child));
      spawnElements.push_back(child);
    } else if (Is(child, "disableRotation")) {
      model->m_DisableRotation = true;
    } else if (Is(child, "allowPlantOverlap")) {
      model->m_AllowPlantOverlap = true;
    } else if (Is(child, "allowShiftedPlacement")) {
      model->m_AllowShiftedPlacement = true;
    }
  }

  // One growth stage per d = (count - 1) x 300 ms of the duration; a single stage (d = 0) keeps 1.0.
  if (model->m_GrowthStageCount != 0) {
    const unsigned long d = (model->m_GrowthStageCount - 1ul) * 300ul;
    if (d != 0 && d < growthDuration) model->m_GrowthFactor = 1.0 / static_cast<double>(growthDuration / d);
  }

  std::string scratch;
  LoadItemModelInfo(element, model->m_VariationSlots, scratch, variationData);

  ItemManager::FunctionsOnInitialize2.push_back([shared, spawnElements]() {
    for (std::size_t i = 0; i < shared->m_NPCSpawns.size() && i < spawnElements.size(); ++i) {
      NPCSpawnDesc_t& spawn = shared->m_NPCSpawns[i];
      if (spawn.m_Species == 0) continue;
      const auto species = Species::IdMap.find(spawn.m_Species);
      if (species == Species::IdMap.end() || !species->second) continue;
      if (!AnimatedModel::LoadFromFile(species->second->m_FileName)) continue;
      spawn.m_Variation = LoadNpcVariation(spawnElements[i], spawn.m_Species);
    }
  });
  ItemManager::Items.emplace(id, SharedPointer<Item const>(shared));
}
