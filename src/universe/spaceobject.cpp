#include "universe/spaceobject.h"

void SpaceShipType::Initialize() {}

void SpaceShip::ForceSave() {}
