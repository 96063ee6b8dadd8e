// Vehicles and their types ("data/vehicles.xml").
#pragma once

class VehicleType
{
public:
    // Loads "data/vehicles.xml"; the result is not examined.
    static void Initialize();
};
