#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <string>

namespace vek::journal {

// A station's settings, written by `vekctl station setup` where both the window and vekctl read
// them (QSettings of the organisation VekTool: a file under the user's configuration folder on
// Linux, the registry on Windows). With them the window records its visits; a command's own
// options and environment win over them.
struct StationSettings {
    std::string journal;  // the journal's file
    QStringList servers;  // the history's servers, the first that answers used
    QString token;        // the station's token there
    std::string station, operatorName;
    bool applyAssigned = false;  // bring each box to what the history assigns it
};

// What was read, and what was wrong with it (a file spoiled by hand), in the technician's words.
struct LoadedSettings {
    std::optional<StationSettings> settings;  // none when nothing is set up
    QString problem;
};
LoadedSettings loadStationSettings();
// Why settings cannot be kept (a server address that is none, a journal that is no regular file
// or cannot be written), empty when they can.
QString stationSettingsProblem(const StationSettings& settings);
// Keeps them, readable by the user alone; false when they could not be written.
bool saveStationSettings(const StationSettings& settings);
void clearStationSettings();
QString stationSettingsLocation();
// The token as a person may see it on a screen: its start and end only.
QString maskedToken(const QString& token);

}  // namespace vek::journal
