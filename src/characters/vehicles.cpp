#include "characters/vehicles.h"

void VehicleType::Initialize() {}
