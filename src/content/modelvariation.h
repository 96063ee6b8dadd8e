// Model variation slots: the parts of a placed model that change from one placement to the next
// (shown meshes, collision boxes, harvestability). A model definition has an ordered list of slots;
// a placed model keeps the value of every slot packed into one 128-bit variation value, a pair of
// 64-bit words (first = bits 64-127, second = bits 0-63). Slot i starts at the sum of the widths
// of the slots before it; a slot whose range would pass bit 128 holds no value.
//
// Contract for callers:
// - Slot lists are loaded at start-up and never change; any thread reads and evaluates them without
//   a lock (`GetValue` uses scratch space of its own).
// - The variation value being written belongs to the caller, who serialises its writes.
// - The formula of a slot receives the context as const and only hands it to the domain functions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/math.h"

namespace pugi {
class xml_node;
}

template <class R, class Ctx, class... Args>
class CompiledFormula;

// One value of a variation slot: what a placed model shows and how it collides.
struct ModelVariation {
  struct CollisionBox_t {
    VECTOR3<float, float, float> m_Start;
    VECTOR3<float, float, float> m_End;
    std::string m_Type;
  };

  static constexpr unsigned long VIEW_FIRST_PERSON = 1;
  static constexpr unsigned long VIEW_THIRD_PERSON = 2;

  std::vector<std::pair<std::string, unsigned long>> m_Meshes;  // (mesh name, view bits)
  bool m_Harvestable = true;
  bool m_CollisionEnabled = true;
  bool m_UseMeshBoundingBoxes = false;
  std::string m_MeshBoundingBoxType;
  std::vector<CollisionBox_t> m_CollisionBoxes;
};

class ModelVariationSlot {
 public:
  // What the slot formulas of one placed model read; filled by the terrain.
  struct Context_t {
    enum ENeighbor : unsigned char {
      NEIGHBOR_OTHER = 0,
      NEIGHBOR_SOLID = 1,
      NEIGHBOR_AIR = 2,
      NEIGHBOR_MODEL = 3,
    };
    // (kind, position of the neighbouring model, its name); blocks carry (0, 0, 0) and no name.
    using Neighbor_t = std::tuple<ENeighbor, VECTOR3<long, long, long>, std::string>;
    using FaceMap_t = std::map<VECTOR2<long, long>, Neighbor_t>;

    FaceMap_t m_Left;
    FaceMap_t m_Right;
    FaceMap_t m_Top;
    FaceMap_t m_Bottom;
    FaceMap_t m_Front;
    FaceMap_t m_Back;
    unsigned char m_Active = 0;
    unsigned char m_Facing = 0;  // 1 facing left
    unsigned char m_QuestProgress = 0;
    unsigned char m_Placement = 0;
    unsigned char m_Growth = 0;
    VECTOR3<long, long, long> m_Size;  // in blocks
    unsigned long m_RandomState = 0;
  };

  using Variation_t = std::pair<unsigned long, unsigned long>;  // (bits 64-127, bits 0-63)
  using FunctionArgs_t = std::tuple<unsigned long, std::string, VECTOR2<long, long>, VECTOR2<long, long>>;
  using Formula_t = CompiledFormula<unsigned long, Context_t const, unsigned long, std::string, VECTOR2<long, long>,
                                    VECTOR2<long, long>>;
  using DomainFunction_t = unsigned long (*)(Context_t const*, FunctionArgs_t const&);

  ModelVariationSlot();
  ModelVariationSlot(ModelVariationSlot&&) noexcept;
  ModelVariationSlot& operator=(ModelVariationSlot&&) noexcept;
  ~ModelVariationSlot();

  // The slots of a node's "variations" and "includeVariations" children, in document order.
  static std::vector<ModelVariationSlot> Load(pugi::xml_node node, std::map<std::string, pugi::xml_node> const& templates);

  // The variation selected by this slot's value at the bit offset; null when there is none.
  ModelVariation const* GetModelVariation(Variation_t const& variation, unsigned long offset) const;
  // Writes the low `bits` bits of value at the offset; nothing when the range passes bit 128.
  void SetModelVariation(Variation_t& variation, unsigned long offset, unsigned long value) const;
  // The formula's result for a context, 0 without a formula.
  unsigned long GetValue(Context_t const& context) const;

  // Calls the callback with the variation each slot selects, slot by slot.
  static void ForVariationsDo(std::vector<ModelVariationSlot> const& slots, Variation_t const& variation,
                              std::function<void(ModelVariation const&)> const& callback);

  // Bit access shared by the two operations above: reads or writes `width` bits at `offset`.
  static bool ReadBits(Variation_t const& variation, unsigned long offset, unsigned char width, unsigned long& value);
  static void WriteBits(Variation_t& variation, unsigned long offset, unsigned char width, unsigned long value);

  std::string m_SlotName;
  unsigned char m_Bits = 0;
  std::unique_ptr<Formula_t> m_Formula;
  std::map<unsigned long, ModelVariation const> m_Variations;
};

// Domain function handler of slot formulas: the face tests and the "Self:" values.
std::pair<ModelVariationSlot::FunctionArgs_t, ModelVariationSlot::DomainFunction_t> GetModelFunctionHandler(
    std::string const& text);

// Copies every attribute of the node into the map (first value of a name stays).
void LoadLuaAttributes(pugi::xml_node const& node, std::unordered_map<std::string, std::string>& attributes);
