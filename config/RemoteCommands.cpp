/*
 * Builds the text lines of the remote configuration commands for a panel: a ping line and an
 * RS232-B line, then one line for each alert command's edit boxes, each with a XOR checksum and a
 * padded name. When a field's text fails checkedFieldValue, that command's line becomes an
 * invalid-parameter message and the field is recorded in rejectedFields. differingRemoteCommands
 * builds the lists for two panels and keeps only the lines that changed, matched by position.
 */
#include "config/RemoteCommands.h"

#include <cstdio>

namespace vek {

namespace {

// Width to which the command text is padded with underscores before the name.
constexpr std::size_t kPaddedWidth = 25;

// A command over edit boxes: its arguments are their texts, then the alert code.
struct FieldCommand {
    const char* prefix;
    std::vector<ConfigField> fields;
    // Computes the last argument, the alert code, from the panel's check boxes.
    int (*alertCode)(const PanelValues&);
    const char* name;
};

int groupCodeOf(const PanelValues& panel, AlertGroup g) {
    return groupAlertCode(panel.group(g));
}

const std::vector<FieldCommand>& fieldCommands() {
    using F = ConfigField;
    using P = const PanelValues&;
    // The order of this list fixes the order of the lines after the two list lines, which
    // differingRemoteCommands matches by index.
    static const std::vector<FieldCommand> kCommands{
        {"#CACP", {F::ACP}, [](P p) { return simpleAlertCode(p.bzAcp, p.evAcp); }, "Aceleração"},
        {"#CACN", {F::ACN}, [](P p) { return simpleAlertCode(p.bzAcn, p.evAcn); }, "Desaceleração"},
        {"#CVMX",
         {F::VMX, F::TVMX},
         [](P p) { return groupCodeOf(p, AlertGroup::VMX); },
         "Velocidade"},
        {"#CVCH",
         {F::VCH, F::TVCH},
         [](P p) { return groupCodeOf(p, AlertGroup::VCH); },
         "Velocidade na chuva"},
        {"#CRPX",
         {F::RPX, F::TRPX},
         [](P p) { return groupCodeOf(p, AlertGroup::RPX); },
         "Rotação do motor"},
        {"#COCS",
         {F::TOSC, F::XOSC},
         [](P p) { return groupCodeOf(p, AlertGroup::OSC); },
         "Ociosidade do motor"},
        {"#CBGL",
         {F::VBGL, F::RBGL, F::TBGL},
         [](P p) { return groupCodeOf(p, AlertGroup::BGL); },
         "Banguela"},
    };
    return kCommands;
}

// "prefix[a,b,...]", its XOR as two uppercase hex digits, "_" up to the padded width, the name.
std::string commandLine(const char* prefix, const std::vector<std::string>& args,
                        const char* name) {
    // "#CPI" with args {"30"} gives "#CPI[30]", then its checksum as two hex digits. That makes 10
    // characters, so 15 underscores bring it to 25, and the name follows.
    std::string line = prefix;
    for (std::size_t i = 0; i < args.size(); ++i) {
        line += i == 0 ? '[' : ',';
        line += args[i];
    }
    line += ']';
    // The checksum covers the prefix through the closing bracket only, not the padding or the
    // name.
    uint8_t x = 0;
    for (const char c : line)
        x ^= static_cast<uint8_t>(c);
    char checksum[3];
    std::snprintf(checksum, sizeof checksum, "%02X", x);
    line += checksum;
    // A line already 25 characters or longer gets no padding.
    if (line.size() < kPaddedWidth)
        line.append(kPaddedWidth - line.size(), '_');
    return line + name;
}

std::string listLine(const char* prefix, std::optional<int> value, const char* label,
                     const char* name) {
    // An unselected list gives the message line instead of a command.
    if (!value)
        return invalidParameterMessage(label, MessageStyle::Remote);
    return commandLine(prefix, {std::to_string(*value)}, name);
}

std::string twoDigits(int code) {
    char text[16];
    // Precision 2 pads to at least two digits: 5 becomes "05" and 12 stays "12".
    std::snprintf(text, sizeof text, "%.2d", code);
    return text;
}

}  // namespace

std::vector<std::string> differingRemoteCommands(const PanelValues& held,
                                                 const PanelValues& wanted) {
    // Lines are compared by position; a line is kept when held's list lacks it at that position or
    // has different text there.
    const std::vector<std::string> before = remoteCommands(held).lines;
    std::vector<std::string> lines;
    const RemoteCommandList after = remoteCommands(wanted);
    for (std::size_t i = 0; i < after.lines.size(); ++i)
        if (i >= before.size() || before[i] != after.lines[i])
            lines.push_back(after.lines[i]);
    return lines;
}

// Each call gives nine lines: ping and RS232-B, then one for each of the seven field commands.
// RS232-A has no line.
RemoteCommandList remoteCommands(const PanelValues& panel) {
    RemoteCommandList list;
    list.lines.push_back(
        listLine("#CPI", choiceAt(kPingChoices, panel.pingIndex), kPingLabel, "PING"));
    const auto b232 = choiceAt(kBaudChoicesInHundreds, panel.b232Index);
    // The list holds hundreds, so the entry is multiplied by 100 to give the baud rate.
    list.lines.push_back(
        listLine("#CBR", b232 ? std::optional(*b232 * 100) : std::nullopt, kB232Label, "RS232-B"));

    for (const FieldCommand& command : fieldCommands()) {
        const int code = command.alertCode(panel);
        std::vector<std::string> args;
        std::optional<ConfigField> rejected;
        for (const ConfigField f : command.fields) {
            // Stops at the first rejected field of a command, so the command's later fields are
            // not checked.
            if (!checkedFieldValue(f, panel.edit(f))) {
                rejected = f;
                break;
            }
            // The text as typed, leading zeros and all: only its value is checked.
            args.push_back(panel.edit(f));
        }
        if (rejected) {
            list.lines.push_back(invalidParameterMessage(
                fieldLabel(*rejected, MessageStyle::Remote), MessageStyle::Remote));
            list.rejectedFields.push_back(*rejected);
        } else {
            // The alert code goes last, as at least two digits.
            args.push_back(twoDigits(code));
            list.lines.push_back(commandLine(command.prefix, args, command.name));
        }
    }
    return list;
}

}  // namespace vek
