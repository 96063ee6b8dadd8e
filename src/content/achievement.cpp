#include "content/achievement.h"

std::function<void(std::string const&)> Achievement::EventObserver;

void Achievement::Initialize() {}

void Achievement::EventInfo_t::OnEvent(std::string const& name, std::vector<uint8_t> const&, double amount,
                                       std::string const& text, uint64_t value,
                                       std::function<bool(std::string const&, uint64_t)> const& filter)
{
    if (name != m_EventName)
        return;
    if (filter && !filter(text, value))
        return;
    m_Collected += amount == 0.0 ? 1.0 : amount;
}

std::vector<Achievement::Change_t> Achievement::EventInfo_t::Finalize(std::map<uint64_t, AchievementData>& data) const
{
    std::vector<Change_t> changes;
    if (m_Collected == 0.0)
        return changes;
    AchievementData& entry = data[m_AchievementID];
    entry.m_Value += m_Collected;
    changes.push_back({m_AchievementID, entry.m_Value});
    return changes;
}

std::vector<Achievement::Change_t> Achievement::OnEvent(std::string const& name, std::vector<uint8_t> const&,
                                                        std::map<uint64_t, AchievementData>&, double, std::string const&,
                                                        uint64_t)
{
    if (EventObserver)
        EventObserver(name);
    return {};
}
