// Space objects and space ships: the ship types from "data/spaceships.xml" and the ship
// registry that the global save writes.
#pragma once

class SpaceShipType
{
public:
    // Loads "data/spaceships.xml" and each ship type's file; the result is not examined.
    static void Initialize();
};

class SpaceShip
{
public:
    // Saves every registered ship (its row and its terrain).
    static void ForceSave();
};
