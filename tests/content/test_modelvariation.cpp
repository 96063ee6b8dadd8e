// Model variation slots: 128-bit packing, slot loading with templates, and the slot formulas.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "content/modelvariation.h"

namespace {

using Variation_t = ModelVariationSlot::Variation_t;

ModelVariationSlot Slot(unsigned char bits) {
  ModelVariationSlot slot;
  slot.m_Bits = bits;
  return slot;
}

std::vector<ModelVariationSlot> LoadSlots(char const* xml, std::map<std::string, pugi::xml_node>* templates = nullptr,
                                          pugi::xml_document* keep = nullptr) {
  pugi::xml_document local;
  pugi::xml_document& document = keep ? *keep : local;
  EXPECT_TRUE(document.load_string(xml));
  std::map<std::string, pugi::xml_node> none;
  if (templates != nullptr)
    for (pugi::xml_node t = document.first_child().child("template"); t; t = t.next_sibling("template"))
      (*templates)[t.attribute("Name").value()] = t;
  return ModelVariationSlot::Load(document.first_child().child("model"), templates ? *templates : none);
}

}  // namespace

TEST(VariationPacking, SlotsShareTheTwoWords) {
  const ModelVariationSlot a = Slot(3), b = Slot(5), c = Slot(8);
  Variation_t v{0, 0};
  b.SetModelVariation(v, 3, 31);
  c.SetModelVariation(v, 8, 0xAB);
  a.SetModelVariation(v, 0, 9);  // keeps the low three bits
  EXPECT_EQ(v.second, 0xAB00ul | (31ul << 3) | 1ul);
  EXPECT_EQ(v.first, 0ul);

  // Width 8 at offset 60 straddles the words.
  Variation_t straddle{~0ul, 0};
  const ModelVariationSlot wide = Slot(8);
  straddle.first = 0xF0;
  wide.SetModelVariation(straddle, 60, 0x5A);
  EXPECT_EQ(straddle.second, 0xAul << 60);
  EXPECT_EQ(straddle.first, 0xF5ul);
  unsigned long value = 0;
  ASSERT_TRUE(ModelVariationSlot::ReadBits(straddle, 60, 8, value));
  EXPECT_EQ(value, 0x5Aul);

  Variation_t high{0, 0};
  Slot(4).SetModelVariation(high, 70, 5);
  EXPECT_EQ(high.first, 5ul << 6);
  EXPECT_EQ(high.second, 0ul);

  Variation_t full{0, 0};
  Slot(64).SetModelVariation(full, 64, ~0ul);
  EXPECT_EQ(full.first, ~0ul);

  Variation_t none{1, 2};
  Slot(10).SetModelVariation(none, 120, 0x3FF);
  EXPECT_EQ(none, (Variation_t{1, 2}));
  EXPECT_FALSE(ModelVariationSlot::ReadBits(none, 120, 10, value));
}

TEST(VariationSlots, LoadAndSelect) {
  pugi::xml_document document;
  std::map<std::string, pugi::xml_node> templates;
  const auto slots = LoadSlots(R"(<items>
    <template Name="door"><variations SlotName="open" Bits="1">
      <v ID="0"><mesh Name="closed"/></v>
      <v ID="1"><mesh Name="open" FirstPerson="true" ThirdPerson="false"/>
        <collision Enable="false" UseMeshBoundingBoxes="true" UseMeshBoundingBoxesType="thin">
          <box Start="0,0,0" End="1,2,3" Type="wall"/></collision><disableHarvesting/></v>
      <v ID="1"><mesh Name="dropped"/></v>
    </variations><includeVariations Name="door"/><includeVariations Name="loop"/></template>
    <template Name="loop"><includeVariations Name="door"/><variations SlotName="inner" Bits="2"/></template>
    <model>
      <variations SlotName="colour" Bits="100"/>
      <includeVariations Name="door"/>
      <includeVariations Name="unknown"/>
    </model></items>)",
                               &templates, &document);
  // colour, then door's slot, then loop's own slot (loop's inclusion of door is skipped as it is
  // already being expanded).
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0].m_Bits, 64);
  EXPECT_EQ(slots[1].m_SlotName, "open");
  EXPECT_EQ(slots[2].m_SlotName, "inner");
  ASSERT_EQ(slots[1].m_Variations.size(), 2u);
  ModelVariation const& open = slots[1].m_Variations.at(1);
  ASSERT_EQ(open.m_Meshes.size(), 1u);
  EXPECT_EQ(open.m_Meshes[0].first, "open");
  EXPECT_EQ(open.m_Meshes[0].second, ModelVariation::VIEW_FIRST_PERSON);
  EXPECT_FALSE(open.m_CollisionEnabled);
  EXPECT_TRUE(open.m_UseMeshBoundingBoxes);
  EXPECT_EQ(open.m_MeshBoundingBoxType, "thin");
  EXPECT_FALSE(open.m_Harvestable);
  ASSERT_EQ(open.m_CollisionBoxes.size(), 1u);
  EXPECT_EQ(open.m_CollisionBoxes[0].m_End, (VECTOR3<float, float, float>(1, 2, 3)));
  EXPECT_EQ(slots[1].m_Variations.at(0).m_Meshes[0].second, ModelVariation::VIEW_THIRD_PERSON);

  // colour occupies bits 0-63, open bit 64, inner bits 65-66.
  Variation_t value{1, 0};
  std::vector<std::string> meshes;
  ModelVariationSlot::ForVariationsDo(slots, value, [&](ModelVariation const& v) {
    for (auto const& mesh : v.m_Meshes) meshes.push_back(mesh.first);
  });
  EXPECT_EQ(meshes, (std::vector<std::string>{"open"}));
  EXPECT_EQ(slots[1].GetModelVariation(value, 64), &open);
  EXPECT_EQ(slots[1].GetModelVariation(value, 0), &slots[1].m_Variations.at(0));
  EXPECT_EQ(slots[2].GetModelVariation(value, 65), nullptr);
}

namespace {

ModelVariationSlot::Context_t Context() {
  ModelVariationSlot::Context_t context;
  context.m_Size = {2, 1, 1};
  using N = ModelVariationSlot::Context_t;
  for (long x = 0; x < 2; ++x) context.m_Top[{x, 0}] = {N::NEIGHBOR_AIR, {0, 0, 0}, ""};
  context.m_Back[{0, 0}] = {N::NEIGHBOR_MODEL, {5, 0, 0}, "fence"};
  context.m_Back[{1, 0}] = {N::NEIGHBOR_MODEL, {6, 0, 0}, "fence"};
  context.m_Left[{0, 0}] = {N::NEIGHBOR_SOLID, {0, 0, 0}, ""};
  context.m_Facing = 1;
  context.m_Active = 1;
  context.m_Growth = 3;
  context.m_RandomState = 11;
  return context;
}

unsigned long Evaluate(std::string const& formula, ModelVariationSlot::Context_t const& context) {
  pugi::xml_document document;
  const std::string xml = "<i><model><variations Bits=\"8\" Value=\"" + formula + "\"/></model></i>";
  document.load_string(xml.c_str());
  const auto slots = ModelVariationSlot::Load(document.first_child().child("model"), {});
  EXPECT_EQ(slots.size(), 1u);
  EXPECT_TRUE(slots[0].m_Formula) << formula;
  return slots[0].GetValue(context);
}

}  // namespace

TEST(VariationFormulas, FunctionsOfTheContext) {
  const auto context = Context();
  struct Row {
    char const* formula;
    unsigned long value;
  };
  const Row rows[] = {
      {"{Self:FacingLeft()}", 1},
      {"{Self:FacingRight()}", 0},
      {"{Self:IsActive()}", 1},
      {"{Self:Growth()} + 1", 4},
      {"{GetRandomState()}", 11},
      {"{QuestProgress()}", 0},
      {"{Top:IsAir()}", 1},
      {"{Top:IsSolid()}", 0},
      {"{Top:IsAir(0, 0, 0, 5)}", 0},
      {"{Top:IsAir(1, 0, 1, 1)}", 1},
      {"{Left:IsSolid()}", 1},
      {"{Back:IsModel('fence')}", 0},
      {"{Back:IsModel('fence', 0, 0, 1, 1)}", 1},
      {"{Back:IsModel('wall', 0, 0, 1, 1)}", 0},
  };
  for (Row const& row : rows) EXPECT_EQ(Evaluate(row.formula, context), row.value) << row.formula;

  auto same = context;
  same.m_Back[{1, 0}] = {ModelVariationSlot::Context_t::NEIGHBOR_MODEL, {5, 0, 0}, "fence"};
  EXPECT_EQ(Evaluate("{Back:IsModel('fence', 0, 0, 2, 1)}", same), 1u);
  EXPECT_EQ(Evaluate("{Back:IsModel('fence', 0, 0, 2, 1)}", context), 0u);

  // A huge rectangle ends at the first cell the face does not hold.
  EXPECT_EQ(Evaluate("{Top:IsAir(0, 0, 1000000000, 1000000000)}", context), 0u);

  ModelVariationSlot slot;
  EXPECT_EQ(slot.GetValue(context), 0u);  // no formula
}

TEST(VariationFormulas, UnknownFunctionsLeaveNoFormula) {
  pugi::xml_document document;
  document.load_string(R"x(<i><model><variations Bits="2" Value="{Nothing()}"/></model></i>)x");
  const auto slots = ModelVariationSlot::Load(document.first_child().child("model"), {});
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_FALSE(slots[0].m_Formula);
  EXPECT_EQ(GetModelFunctionHandler("Nothing()").second, nullptr);
}

TEST(VariationSlots, LuaAttributesKeepTheFirstValue) {
  pugi::xml_document document;
  document.load_string(R"(<n a="1" b="2" a="3"/>)");
  std::unordered_map<std::string, std::string> attributes{{"b", "0"}};
  LoadLuaAttributes(document.first_child(), attributes);
  EXPECT_EQ(attributes, (std::unordered_map<std::string, std::string>{{"a", "1"}, {"b", "0"}}));
}
