// Achievement definitions, loaded at start-up, and the event records through which game events
// reach a player's achievement progress.
//
// So far the least that combat needs: a pending event record collects the events of one fight
// and yields progress changes when the fight is won; `Achievement::OnEvent` dispatches a named
// event to the achievements listening for it (none until the loader lands) and reports what it
// saw to an optional observer. Records are plain values owned by the combat entry that holds them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct AchievementData
{
    double m_Value = 0.0;
    // When it was earned (Unix seconds; 0: not earned) and the stored progress of its
    // objectives: first key -> second key -> bytes. Saved with the character.
    uint64_t m_EarnedTime = 0;
    std::map<uint64_t, std::map<uint64_t, std::vector<uint8_t>>> m_Progress;
};

class Achievement
{
public:
    // Loads "data/achievements.xml"; the result is not examined.
    static void Initialize();

    struct EventHandler_t
    {
        // Context of event conditions (current and target values of the objectives); the
        // formula receives it as const and only hands the pointer on.
        struct Context_t;
    };

    // One progress change of one achievement.
    struct Change_t
    {
        uint64_t m_AchievementID = 0;
        double m_Value = 0.0;
    };

    // A pending event of one achievement: collects matching events and applies them at the end.
    struct EventInfo_t
    {
        uint64_t m_AchievementID = 0;
        std::string m_EventName;
        double m_Collected = 0.0;

        void OnEvent(std::string const& name, std::vector<uint8_t> const& data, double amount, std::string const& text,
                     uint64_t value, std::function<bool(std::string const&, uint64_t)> const& filter);
        std::vector<Change_t> Finalize(std::map<uint64_t, AchievementData>& data) const;
    };

    // Dispatches a named event to the achievements listening for it; returns the changes.
    static std::vector<Change_t> OnEvent(std::string const& name, std::vector<uint8_t> const& data,
                                         std::map<uint64_t, AchievementData>& playerData, double amount,
                                         std::string const& text, uint64_t value);

    // Sees every dispatched event name (tests and diagnostics); empty by default.
    static std::function<void(std::string const&)> EventObserver;
};
