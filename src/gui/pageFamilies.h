#pragma once
// Installs every page family with the main window. Each family adds its draw
// operations and actions; a new page family adds one line here.
namespace nimbrel {

class GUI;

void installPageFamilies(GUI& gui);

}  // namespace nimbrel
