#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/ConfigPanel.h"

namespace vek {

struct RemoteCommandList {
    std::vector<std::string> lines;           // the nine lines after the heading
    std::vector<ConfigField> rejectedFields;  // edit boxes to empty
};

inline constexpr const char* kRemoteCommandsHeading = "Comandos de configuração remota:";

RemoteCommandList remoteCommands(const PanelValues& panel);
// The lines of wanted's list whose group differs from held's: what brings a box that holds held
// to wanted, over the tracker link.
std::vector<std::string> differingRemoteCommands(const PanelValues& held,
                                                 const PanelValues& wanted);

}  // namespace vek
