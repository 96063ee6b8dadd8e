// Item definitions ("data/items.xml", patched by the data modifications), loaded in two
// passes at start-up: the second runs after factions are loaded.
#pragma once

class ItemManager
{
public:
    // Loads the item registry and block tables and queues the second-pass steps.
    static void Initialize1();
    // Runs the queued second-pass steps and frees the retained document.
    static void Initialize2();
};
