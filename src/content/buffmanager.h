// Buff definitions. Only what the formula compiler and the immunity rule need lives here so far:
// the evaluation context of buff value formulas and the definition's immunity test. A definition
// is read-only after loading, so CanHaveImmunity may be called from any thread.
#pragma once

#include <vector>

class Buff {
 public:
  // Context of buff value formulas: the domain functions read the incoming damage and may set the
  // cleared flag; the formula itself only hands the pointer on.
  struct Context_t {
    bool m_Cleared = false;
    double m_Damage = 0.0;
  };

  // One damage-on-hit or damage-on-heal entry (m_Heal tells which).
  struct DamageOnHit_t {
    bool m_Heal = false;
  };

  // One timed damage entry of the periodic damage schedule.
  struct DamageScheduleEntry_t {
    unsigned int m_DelayMs = 0;
    unsigned long m_DamageIndex = 0;
  };

  virtual ~Buff() = default;

  // Loads "data/buffs.xml" into the buff registry at start-up; the result is not examined.
  static void Initialize();

  // Immunities apply only to buffs that allow them and deal no damage of their own.
  virtual bool CanHaveImmunity() const;

  bool m_NoImmunity = false;  // "AllowImmunity" was false; false when the attribute is absent
  std::vector<DamageOnHit_t> m_DamageOnHit;
  std::vector<DamageScheduleEntry_t> m_DamageSchedule;
};
