#include "content/buffmanager.h"

bool Buff::CanHaveImmunity() const {
  if (m_NoImmunity) return false;
  if (!m_DamageOnHit.empty()) return false;
  return m_DamageSchedule.empty();
}

void Buff::Initialize() {}
