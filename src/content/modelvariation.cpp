#include "content/modelvariation.h"

#include <pugixml.hpp>

#include <cstring>
#include <set>

#include "content/items.h"
#include "formula/compiled_formula.h"

ModelVariationSlot::ModelVariationSlot() = default;
ModelVariationSlot::ModelVariationSlot(ModelVariationSlot&&) noexcept = default;
ModelVariationSlot& ModelVariationSlot::operator=(ModelVariationSlot&&) noexcept = default;
ModelVariationSlot::~ModelVariationSlot() = default;

// ---- 128-bit packing -----------------------------------------------------------------------------

namespace {

using U128 = unsigned __int128;

U128 Join(ModelVariationSlot::Variation_t const& v) { return (U128(v.first) << 64) | U128(v.second); }

U128 MaskOf(unsigned char width) {
  if (width == 0) return 0;
  if (width >= 64) return U128(~0UL);
  return (U128(1) << width) - 1;
}

bool InRange(unsigned long offset, unsigned char width) { return offset <= 128 && offset + width <= 128; }

}  // namespace

bool ModelVariationSlot::ReadBits(Variation_t const& variation, unsigned long offset, unsigned char width,
                                  unsigned long& value) {
  if (!InRange(offset, width)) return false;
  if (width == 0 || offset == 128) {
    value = 0;
    return true;
  }
  value = static_cast<unsigned long>((Join(variation) >> offset) & MaskOf(width));
  return true;
}

void ModelVariationSlot::WriteBits(Variation_t& variation, unsigned long offset, unsigned char width,
                                   unsigned long value) {
  if (!InRange(offset, width) || width == 0 || offset == 128) return;
  const U128 mask = MaskOf(width) << offset;
  const U128 joined = (Join(variation) & ~mask) | ((U128(value) << offset) & mask);
  variation.first = static_cast<unsigned long>(joined >> 64);
  variation.second = static_cast<unsigned long>(joined);
}

ModelVariation const* ModelVariationSlot::GetModelVariation(Variation_t const& variation, unsigned long offset) const {
  unsigned long value = 0;
  if (!ReadBits(variation, offset, m_Bits, value)) return nullptr;
  const auto found = m_Variations.find(value);
  return found != m_Variations.end() ? &found->second : nullptr;
}

void ModelVariationSlot::SetModelVariation(Variation_t& variation, unsigned long offset, unsigned long value) const {
  WriteBits(variation, offset, m_Bits, value);
}

unsigned long ModelVariationSlot::GetValue(Context_t const& context) const {
  if (!m_Formula) return 0;
  return (*m_Formula)(&context, nullptr);
}

void ModelVariationSlot::ForVariationsDo(std::vector<ModelVariationSlot> const& slots, Variation_t const& variation,
                                         std::function<void(ModelVariation const&)> const& callback) {
  unsigned long offset = 0;
  for (ModelVariationSlot const& slot : slots) {
    if (ModelVariation const* selected = slot.GetModelVariation(variation, offset)) callback(*selected);
    offset += slot.m_Bits;
  }
}

// ---- Formula functions ---------------------------------------------------------------------------

namespace {

using Context_t = ModelVariationSlot::Context_t;
using Args_t = ModelVariationSlot::FunctionArgs_t;

// Whether every cell of the rectangle touches the same neighbour of the asked kind (and name).
unsigned long FaceTest(Context_t::FaceMap_t const& face, long extentX, long extentY, Args_t const& args) {
  const unsigned long kind = std::get<0>(args);
  std::string const& name = std::get<1>(args);
  VECTOR2<long, long> const& start = std::get<2>(args);
  VECTOR2<long, long> const& size = std::get<3>(args);
  long x0 = 0, y0 = 0, width = extentX, height = extentY;
  if (start.x != -1) {
    x0 = start.x;
    y0 = start.z;
    width = size.x;
    height = size.z;
  }
  if (width <= 0 || height <= 0) return 0;
  long x1, y1;
  if (__builtin_add_overflow(x0, width, &x1)) x1 = std::numeric_limits<long>::max();
  if (__builtin_add_overflow(y0, height, &y1)) y1 = std::numeric_limits<long>::max();
  VECTOR3<long, long, long> const* first = nullptr;
  // Every successful cell is a distinct map entry, so the walk ends after at most face.size() + 1 cells.
  for (long x = x0; x < x1; ++x) {
    for (long y = y0; y < y1; ++y) {
      const auto cell = face.find(VECTOR2<long, long>(x, y));
      if (cell == face.end()) return 0;
      auto const& [neighbor, position, neighborName] = cell->second;
      if (static_cast<unsigned long>(neighbor) != kind) return 0;
      if (!name.empty() && neighborName != name) return 0;
      if (first == nullptr)
        first = &position;
      else if (position != *first)
        return 0;
    }
  }
  return 1;
}

unsigned long ModelGetLeft(Context_t const* c, Args_t const& a) { return FaceTest(c->m_Left, c->m_Size.z, c->m_Size.y, a); }
unsigned long ModelGetRight(Context_t const* c, Args_t const& a) { return FaceTest(c->m_Right, c->m_Size.z, c->m_Size.y, a); }
unsigned long ModelGetBottom(Context_t const* c, Args_t const& a) { return FaceTest(c->m_Bottom, c->m_Size.x, c->m_Size.z, a); }
unsigned long ModelGetTop(Context_t const* c, Args_t const& a) { return FaceTest(c->m_Top, c->m_Size.x, c->m_Size.z, a); }
unsigned long ModelGetFront(Context_t const* c, Args_t const& a) { return FaceTest(c->m_Front, c->m_Size.x, c->m_Size.y, a); }
unsigned long ModelGetBack(Context_t const* c, Args_t const& a) { return FaceTest(c->m_Back, c->m_Size.x, c->m_Size.y, a); }

unsigned long ModelGetSelfActive(Context_t const* c, Args_t const&) { return c->m_Active; }
unsigned long ModelGetSelfFacing(Context_t const* c, Args_t const& a) {
  return (std::get<0>(a) != 0) == (c->m_Facing != 0) ? 1 : 0;
}
unsigned long ModelGetSelfPlacement(Context_t const* c, Args_t const&) { return c->m_Placement; }
unsigned long ModelGetQuestProgress(Context_t const* c, Args_t const&) { return c->m_QuestProgress; }
unsigned long ModelGetSelfGrowth(Context_t const* c, Args_t const&) { return c->m_Growth; }
unsigned long ModelGetRandomState(Context_t const* c, Args_t const&) { return c->m_RandomState; }

bool StartsWith(std::string const& text, std::string const& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::pair<ModelVariationSlot::FunctionArgs_t, ModelVariationSlot::DomainFunction_t> GetModelFunctionHandler(
    std::string const& text) {
  using Function_t = ModelVariationSlot::DomainFunction_t;
  static const std::pair<char const*, Function_t> faces[] = {
      {"Left:", &ModelGetLeft},   {"Right:", &ModelGetRight}, {"Bottom:", &ModelGetBottom},
      {"Top:", &ModelGetTop},     {"Front:", &ModelGetFront}, {"Back:", &ModelGetBack},
  };
  const VECTOR2<long, long> none(-1, -1);
  for (auto const& [prefix, function] : faces) {
    if (!StartsWith(text, prefix)) continue;
    const std::string test = text.substr(std::strlen(prefix));
    if (StartsWith(test, "IsModel(")) {
      const auto parsed = LoadArgsFromStringEx<char, std::string, long, long, long, long>(test.substr(7));
      Args_t args(3, std::get<0>(parsed.second), none, none);
      if (parsed.first == 5) {
        std::get<2>(args) = VECTOR2<long, long>(std::get<1>(parsed.second), std::get<2>(parsed.second));
        std::get<3>(args) = VECTOR2<long, long>(std::get<3>(parsed.second), std::get<4>(parsed.second));
      }
      return {args, function};
    }
    for (auto const& [name, number] : {std::pair<char const*, unsigned long>{"IsSolid(", 1}, {"IsAir(", 2}}) {
      if (!StartsWith(test, name)) continue;
      const auto parsed = LoadArgsFromStringEx<char, long, long, long, long>(test.substr(std::strlen(name) - 1));
      Args_t args(number, std::string(), none, none);
      if (parsed.first == 4) {
        std::get<2>(args) = VECTOR2<long, long>(std::get<0>(parsed.second), std::get<1>(parsed.second));
        std::get<3>(args) = VECTOR2<long, long>(std::get<2>(parsed.second), std::get<3>(parsed.second));
      }
      return {args, function};
    }
  }
  static const std::tuple<char const*, Function_t, unsigned long> fixed[] = {
      {"Self:IsActive()", &ModelGetSelfActive, 0},       {"Self:FacingLeft()", &ModelGetSelfFacing, 1},
      {"Self:FacingRight()", &ModelGetSelfFacing, 0},    {"Self:Placement()", &ModelGetSelfPlacement, 0},
      {"QuestProgress()", &ModelGetQuestProgress, 0},    {"QuestInteracted()", &ModelGetQuestProgress, 1},
      {"Self:Growth()", &ModelGetSelfGrowth, 0},         {"GetRandomState()", &ModelGetRandomState, 0},
  };
  for (auto const& [prefix, function, number] : fixed)
    if (StartsWith(text, prefix)) return {Args_t(number, std::string(), none, none), function};
  return {Args_t(0, std::string(), none, none), nullptr};
}

// ---- Loading -------------------------------------------------------------------------------------

namespace {

ModelVariation LoadVariation(pugi::xml_node const& node) {
  ModelVariation variation;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string name = child.name();
    if (name == "mesh") {
      std::pair<std::string, unsigned long> mesh(std::string(), ModelVariation::VIEW_THIRD_PERSON);
      for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute()) {
        const std::string attribute = a.name();
        if (attribute == "Name")
          mesh.first = a.value();
        else if (attribute == "FirstPerson" && a.as_bool())
          mesh.second |= ModelVariation::VIEW_FIRST_PERSON;
        else if (attribute == "ThirdPerson" && !a.as_bool())
          mesh.second &= ~ModelVariation::VIEW_THIRD_PERSON;
      }
      variation.m_Meshes.push_back(std::move(mesh));
    } else if (name == "collision") {
      for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute()) {
        const std::string attribute = a.name();
        if (attribute == "Enable")
          variation.m_CollisionEnabled = a.as_bool();
        else if (attribute == "UseMeshBoundingBoxes")
          variation.m_UseMeshBoundingBoxes = a.as_bool();
        else if (attribute == "UseMeshBoundingBoxesType")
          variation.m_MeshBoundingBoxType = a.value();
      }
      for (pugi::xml_node box = child.first_child(); box; box = box.next_sibling()) {
        if (box.type() != pugi::node_element) continue;
        ModelVariation::CollisionBox_t collision;
        for (pugi::xml_attribute a = box.first_attribute(); a; a = a.next_attribute()) {
          const std::string attribute = a.name();
          if (attribute == "Start")
            collision.m_Start = ItemLoader::DecodeFloat3(a.value());
          else if (attribute == "End")
            collision.m_End = ItemLoader::DecodeFloat3(a.value());
          else if (attribute == "Type")
            collision.m_Type = a.value();
        }
        variation.m_CollisionBoxes.push_back(std::move(collision));
      }
    } else if (name == "disableHarvesting") {
      variation.m_Harvestable = false;
    }
  }
  return variation;
}

ModelVariationSlot LoadSlot(pugi::xml_node const& node) {
  ModelVariationSlot slot;
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    const std::string attribute = a.name();
    if (attribute == "SlotName") {
      slot.m_SlotName = a.value();
    } else if (attribute == "Bits") {
      slot.m_Bits = static_cast<unsigned char>(std::min(a.as_uint(), 64u));
    } else if (attribute == "Value") {
      slot.m_Formula = CompileFormula<unsigned long, ModelVariationSlot::Context_t const, unsigned long, std::string,
                                      VECTOR2<long, long>, VECTOR2<long, long>>(
          std::string(a.value()), FormulaDataOffsets_t(), ModelVariationSlot::Formula_t::FunctionHandler_t(&GetModelFunctionHandler));
    }
  }
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    slot.m_Variations.emplace(child.attribute("ID").as_ullong(), LoadVariation(child));
  }
  return slot;
}

// Templates being expanded on the current path: a template that includes itself, directly or
// through others, is expanded once and its inner inclusion of itself is skipped.
void LoadSlots(pugi::xml_node const& node, std::map<std::string, pugi::xml_node> const& templates,
               std::vector<ModelVariationSlot>& slots, std::set<std::string>& expanding) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string name = child.name();
    if (name == "variations") {
      slots.push_back(LoadSlot(child));
    } else if (name == "includeVariations") {
      const std::string templateName = child.attribute("Name").value();
      const auto found = templates.find(templateName);
      if (found == templates.end() || !expanding.insert(templateName).second) continue;
      LoadSlots(found->second, templates, slots, expanding);
      expanding.erase(templateName);
    }
  }
}

}  // namespace

std::vector<ModelVariationSlot> ModelVariationSlot::Load(pugi::xml_node node,
                                                         std::map<std::string, pugi::xml_node> const& templates) {
  std::vector<ModelVariationSlot> slots;
  std::set<std::string> expanding;
  LoadSlots(node, templates, slots, expanding);
  return slots;
}

void LoadLuaAttributes(pugi::xml_node const& node, std::unordered_map<std::string, std::string>& attributes) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) attributes.emplace(a.name(), a.value());
}
