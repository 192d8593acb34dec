/*
 * Holds vekctl's help as two tables: the options, with their long names, and the commands, with
 * their usage, text, options and example. From these it builds the whole help, one command's help,
 * the check of which options a command accepts, and the "did you mean" suggestions. Subcommands of
 * config and station are whole two-word entries, and commandNameOf joins the typed words into
 * them. Text is wrapped to kWidth columns, counting UTF-8 characters rather than bytes.
 */
#include "cli/Help.h"

#include <algorithm>
#include <array>

#include "config/Nearest.h"

namespace vek {

namespace {

// One option as the help shows it: name is what command entries, kCommonOptions and takesOption
// refer to, shown goes left of the text column, and what is wrapped to its right.
struct OptionHelp {
    const char* name;   // long name
    const char* shown;  // as the help lists it
    const char* what;
};

// The order here is the order in which wholeHelp lists the options, and these names are the only
// ones optionSuggestion can offer.
constexpr std::array kOptions{
    OptionHelp{"port", "-p, --port PORTA",
               "a porta do Vek; sem -p vale VEKCTL_PORT, e sem ela o único Vek que responder "
               "nas portas USB"},
    OptionHelp{"output", "-o, --output ARQ",
               "grava o perfil em ARQ em vez da saída padrão; no certificate, o PDF"},
    OptionHelp{"raw", "    --raw ARQ", "grava também o bloco de 2032 bytes lido, como veio"},
    OptionHelp{"force", "    --force", "envia o firmware mesmo a um Vek atualizado"},
    OptionHelp{"downgrade", "    --downgrade",
               "volta ao firmware do VekTool um Vek com firmware mais novo"},
    OptionHelp{"allow-old-firmware", "    --allow-old-firmware",
               "grava mesmo num Vek cujo firmware precisa de atualização"},
    OptionHelp{"probe", "    --probe", "pergunta a cada porta USB o que está ligado nela"},
    OptionHelp{"from-history", "    --from-history CAIXA",
               "a configuração que o Vek CAIXA tinha segundo o histórico (ou o diário desta "
               "estação, sem rede), em vez de ler um Vek"},
    OptionHelp{"at", "    --at VISITA",
               "com --from-history, a configuração deixada pela visita VISITA (padrão: a última)"},
    OptionHelp{"visit", "    --visit VISITA", "a visita: o UUID do campo \"visit\" da sua linha"},
    OptionHelp{"last", "    --last", "a última visita do diário"},
    OptionHelp{"journal", "    --journal ARQ",
               "o diário onde procurar a visita (padrão: o da estação, de 'vekctl station "
               "setup')"},
    OptionHelp{"profile", "    --profile ARQ", "o perfil a gravar"},
    OptionHelp{"all", "    --all", "todas as portas USB presentes"},
    OptionHelp{"watch", "    --watch", "continua e atende cada Vek que for ligado, até Ctrl-C"},
    OptionHelp{"record", "    --record ARQ",
               "acrescenta a visita ao diário ARQ: uma linha JSON por visita, encadeada à "
               "anterior"},
    OptionHelp{"station", "    --station NOME",
               "o nome da estação nas linhas do diário (padrão: o nome do host)"},
    OptionHelp{"operator", "    --operator NOME",
               "quem faz as visitas, nas linhas do diário (padrão: o usuário do sistema)"},
    OptionHelp{"sync", "    --sync URL",
               "envia cada visita do diário ao servidor do histórico depois de gravada, e as "
               "que ficaram de antes; um servidor fora do ar não atrasa nem falha o atendimento; "
               "vários servidores (repita a opção ou separe por vírgulas): usa o primeiro que "
               "responder (padrão: VEKCTL_SYNC)"},
    OptionHelp{"to", "    --to URL", "o servidor do histórico (padrão: VEKCTL_SYNC)"},
    OptionHelp{"token-file", "    --token-file ARQ",
               "lê o token da estação de ARQ, que só o dono pode ler (chmod 600)"},
    OptionHelp{"token", "    --token T",
               "o token da estação, visível a outros usuários na lista de processos: prefira "
               "VEKCTL_TOKEN ou --token-file"},
    OptionHelp{"resend-refused", "    --resend-refused",
               "envia de novo as linhas do ARQ.refused, depois de corrigida a causa"},
    OptionHelp{"jobs", "    --jobs N", "no máximo N Vek atendidos ao mesmo tempo (padrão 64)"},
    OptionHelp{"assigned", "    --assigned",
               "cada Vek recebe o que o histórico lhe atribui (perfil e firmware), lido de volta "
               "para conferir; sem rede, o que a estação guardou ao lado do diário"},
    OptionHelp{"unassigned", "    --unassigned skip|profile",
               "com --assigned, o Vek sem atribuição fica como está (skip, o padrão) ou recebe "
               "o --profile (profile)"},
    OptionHelp{"csv", "    --csv", "a última visita de cada Vek em CSV"},
    OptionHelp{"timeout", "    --timeout S",
               "quanto esperar pelo status do Vek, em segundos (padrão 3)"},
    OptionHelp{"json", "    --json",
               "o resultado em JSON na saída padrão: um documento (eventos um por linha no update "
               "e no provision)"},
    OptionHelp{"quiet", "-q, --quiet", "só os erros na saída de erros"},
    OptionHelp{"help", "-h, --help", "esta ajuda"},
    OptionHelp{"version", "-V, --version", "a versão"},
};

// options holds the long names a command accepts besides kCommonOptions and version; usage is also
// its line in wholeHelp's command list.
struct CommandEntry {
    const char* name;
    const char* usage;
    const char* what;
    std::vector<const char*> options;
    const char* example;
};

// Built on the first call and kept for the life of the program, so entryOf can hand out pointers
// into it.
const std::vector<CommandEntry>& commands() {
    static const std::vector<CommandEntry> table{
        {"list",
         "list [--probe]",
         "As portas seriais, com o nome estável em /dev/serial/by-id; com --probe, o que responde "
         "em cada porta USB, todas ao mesmo tempo.",
         {"probe"},
         "vekctl list --probe"},
        {"info",
         "info [-p PORTA]",
         "A identificação: modo, identificador, versão, base da configuração e o que o VekTool "
         "faria com o firmware.",
         {"port"},
         "vekctl info -p /dev/ttyACM0"},
        {"update",
         "update [-p PORTA] [--force] [--downgrade] [--record ARQ [--sync URL]]",
         "Envia o firmware do VekTool quando o do Vek é mais antigo e confirma a nova versão. "
         "Interrompido, o Vek fica no bootloader até uma atualização completa.",
         {"port", "force", "downgrade", "record", "station", "operator", "sync", "token",
          "token-file"},
         "vekctl update -p id:0011A2B3-44C5D6E7-8899FA0B"},
        {"config get",
         "config get [-p PORTA] [-o ARQ] [--raw ARQ] | --from-history CAIXA [--at VISITA] -o ARQ",
         "Lê a configuração do Vek num perfil (JSON); com --from-history, a que um Vek tinha "
         "numa visita registrada, para devolvê-la a ele com 'config set'.",
         {"port", "output", "raw", "from-history", "at", "to", "token", "token-file", "record"},
         "vekctl config get -p /dev/ttyACM0 -o van-7.json"},
        {"config set",
         "config set [-p PORTA] ARQ [--allow-old-firmware] [--record ARQ [--sync URL]]",
         "Confere o perfil como a janela confere, grava e lê de volta. Recusa um Vek cujo "
         "firmware precisa de atualização: rode vekctl update antes.",
         {"port", "allow-old-firmware", "record", "station", "operator", "sync", "token",
          "token-file"},
         "vekctl config set -p /dev/ttyACM1 van-7.json"},
        {"config check",
         "config check ARQ",
         "Confere um perfil sem tocar em nenhum Vek e diz todos os problemas de uma vez.",
         {},
         "vekctl config check frota.json"},
        {"config diff",
         "config diff A B",
         "Os campos que diferem de A para B; cada lado é um perfil ou port:PORTA.",
         {},
         "vekctl config diff van-7.json port:/dev/ttyACM0"},
        {"preset",
         "preset default|trevalo [-o ARQ]",
         "O preset como perfil.",
         {"output"},
         "vekctl preset trevalo -o trevalo.json"},
        {"remote-commands",
         "remote-commands ARQ",
         "Os nove comandos de configuração remota do perfil, um por linha.",
         {},
         "vekctl remote-commands frota.json"},
        {"provision",
         "provision --profile ARQ|--assigned [-p PORTA ...|--all] [--watch] [--record ARQ "
         "[--sync URL]] [--jobs N]",
         "A estação: cada Vek identificado, com o firmware em dia, o perfil gravado (se já não o "
         "guarda) e verificado, e a visita registrada; as portas ao mesmo tempo.",
         {"profile", "port", "all", "watch", "record", "station", "operator", "sync", "token",
          "token-file", "jobs", "assigned", "unassigned"},
         "vekctl provision --watch --all --profile frota.json --record visitas.jsonl"},
        {"report",
         "report ARQ [--csv]",
         "O diário: os totais por resultado e a última visita de cada Vek.",
         {"csv"},
         "vekctl report visitas.jsonl --csv > ultimas.csv"},
        {"sync",
         "sync ARQ --to URL [--token-file T] [--resend-refused]",
         "Envia ao servidor do histórico as visitas do diário ARQ que ele não tem: pergunta "
         "até onde ele guarda o diário e manda o que falta (um notebook de volta ao escritório, "
         "um servidor restaurado de um backup).",
         {"to", "token", "token-file", "resend-refused"},
         "vekctl sync visitas.jsonl --to https://historico.empresa:8470"},
        {"certificate",
         "certificate --visit VISITA|--last -o ARQ.pdf [--journal ARQ]",
         "O certificado de serviço de uma visita em PDF, feito do diário desta estação, sem "
         "rede: o Vek, o firmware antes e depois, a configuração que ele guarda, a estação, quem "
         "atendeu, quando (no fuso deste computador e em UTC), o resultado e a posição da linha "
         "no diário com o seu SHA-256; o mesmo papel que a página da visita no histórico.",
         {"visit", "last", "journal", "output"},
         "vekctl certificate --last -o certificado.pdf"},
        {"station setup",
         "station setup --record ARQ [--sync URL] [--token-file T] [--station NOME] "
         "[--operator NOME] [--assigned]",
         "Configura esta estação para o VekTool e o vekctl: o diário onde as visitas ficam, os "
         "servidores do histórico, o token, o nome da estação e quem opera. Com ela, a janela "
         "registra e envia suas visitas; as opções de cada comando continuam valendo acima dela.",
         {"record", "sync", "token", "token-file", "station", "operator", "assigned"},
         "vekctl station setup --record ~/visitas.jsonl --sync https://historico.empresa:8470 "
         "--token-file ~/.vek-token --operator ana"},
        {"station show",
         "station show",
         "Mostra a configuração da estação (o token mascarado).",
         {},
         "vekctl station show"},
        {"station clear",
         "station clear",
         "Remove a configuração da estação: a janela deixa de registrar visitas.",
         {},
         "vekctl station clear"},
        {"help", "help [COMANDO]", "Esta ajuda, ou a de um comando.", {}, "vekctl help provision"},
    };
    return table;
}

// Linear search by full name, so config and station subcommands must be asked for as two words;
// returns nullptr for a name not in the table, bare "config" included.
const CommandEntry* entryOf(const std::string& name) {
    const auto& table = commands();
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const CommandEntry& c) { return name == c.name; });
    return it == table.end() ? nullptr : &*it;
}

// Returns nullptr for an unknown name.
const OptionHelp* optionOf(const std::string& name) {
    const auto it = std::find_if(kOptions.begin(), kOptions.end(),
                                 [&](const OptionHelp& o) { return name == o.name; });
    return it == kOptions.end() ? nullptr : &*it;
}

// The right margin of every wrapped line, counted in characters.
constexpr std::size_t kWidth = 96;

// text in lines of at most kWidth characters, each after indent spaces but the first, which goes
// on from column start.
std::string wrapped(const std::string& text, std::size_t indent, std::size_t start) {
    std::string lines;
    std::size_t column = start;
    std::size_t from = 0;
    while (from < text.size()) {
        // Words are split on single spaces; two spaces in a row give an empty word, which still
        // adds a space of its own.
        std::size_t end = text.find(' ', from);
        if (end == std::string::npos)
            end = text.size();
        const std::string word = text.substr(from, end - from);
        // Columns, not bytes: the accents of Portuguese take two bytes each.
        const auto width = std::size_t(
            std::count_if(word.begin(), word.end(), [](char c) { return (c & 0xC0) != 0x80; }));
        // Each word but the first gets a space before it, or a line break when the space plus the
        // word would pass kWidth. For example, at column 90 a 6-wide word needs 97 > 96, so it
        // starts a new line at indent. A word wider than the line is never split.
        if (column > start && column + 1 + width > kWidth) {
            lines += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (column > start) {
            lines += ' ';
            ++column;
        }
        lines += word;
        column += width;
        // end + 1 skips the space; after the last word it reaches past text.size() and ends the
        // loop.
        from = end + 1;
    }
    // Always ends in a newline, even for empty text, so callers can append the next line directly.
    return lines + "\n";
}

// "  -p, --port PORTA     a porta ..." with the text wrapped under its column.
std::string optionLine(const OptionHelp& option) {
    // The text column. "  -p, --port PORTA" is 18 long and is padded with 8 spaces to reach it. "
    // " plus the shown "    --unassigned skip|profile" is 31, so that text starts on a fresh line
    // at column 26 instead. Lengths are in bytes, and the shown forms are ASCII.
    constexpr std::size_t kColumn = 26;
    std::string line = "  " + std::string(option.shown);
    line += line.size() < kColumn ? std::string(kColumn - line.size(), ' ')
                                  : "\n" + std::string(kColumn, ' ');
    // indent equals start, so every wrapped line of the text lines up under the column.
    return line + wrapped(option.what, kColumn, kColumn);
}

// Options every command accepts: commandHelp lists them after the command's own, and takesOption
// allows them, together with version, for any name.
constexpr const char* kCommonOptions[] = {"timeout", "json", "quiet", "help"};

// Appended as it stands after the options in wholeHelp; the raw string's leading newline gives the
// blank line before it. The codes are written out here by hand, apart from the ExitCode enum.
constexpr const char* kPortsAndCodes = R"(
PORTA é um caminho (/dev/ttyACM0), um nome de dispositivo (ttyACM0) ou id: seguido do
identificador como a janela o mostra (id:0011A2B3-44C5D6E7-8899FA0B), que procura em todas as
portas. Portas de VEKTOOL_PORTS entram na lista.

Códigos de saída:
  0    sucesso
  1    a operação falhou na ligação com o Vek (ERRO #0x01 a #0x04, porta perdida)
  2    uso errado da linha de comando (ou vários Vek e nenhum -p)
  3    perfil inválido (nada foi enviado ao Vek)
  4    a porta não pôde ser aberta (sem permissão, inexistente, em uso)
  5    nenhum Vek respondeu
  6    o Vek não confirmou o que foi gravado, ou os perfis comparados diferem
  7    o Vek está em modo de operação
  8    a configuração guardada no Vek é inválida
  9    (provision) a última visita de algum Vek falhou
  10   o hardware do Vek não aceita a operação
  11   um arquivo não pôde ser lido ou gravado (ou o registro está em uso por outra estação)
  12   o firmware do Vek precisa ser atualizado antes (vekctl update)
  13   (sync) o servidor do histórico não recebeu todas as visitas; elas ficam no diário
  14   (sync) o servidor recusou visitas; elas ficam em ARQ.refused com o motivo
  15   (sync) o servidor recusou o token; nada foi confirmado, as visitas ficam no diário
  16   (certificate) a visita não está no diário
  130  interrompido (Ctrl-C); a porta é fechada
)";

}  // namespace

// config and station exist only as two-word entries, so their subcommand joins the name:
// ("config", "get") gives "config get", while ("list", anything) gives "list". An empty result
// means no such command, as for ("config", "put").
std::string commandNameOf(const std::string& command, const std::string& sub) {
    const std::string name =
        command == "config" || command == "station" ? command + " " + sub : command;
    return entryOf(name) ? name : std::string();
}

std::string wholeHelp() {
    // Lists each command's usage line and every option in table order, with no examples; those are
    // only in commandHelp.
    std::string help = "uso: vekctl [opções] COMANDO [argumentos]\n\n" +
                       wrapped(
                           "Identifica o Vek, atualiza o firmware e lê, grava e compara a "
                           "configuração, pela porta serial.",
                           0, 0) +
                       "\nComandos ('vekctl help COMANDO' mostra as opções e um exemplo de cada "
                       "um):\n";
    for (const CommandEntry& c : commands())
        help += "  " + std::string(c.usage) + "\n";
    help += "\nOpções:\n";
    for (const OptionHelp& option : kOptions)
        help += optionLine(option);
    return help + kPortsAndCodes;
}

// Returns std::nullopt for a name not in the table, bare "config" and "station" included, since
// only their subcommands are entries.
std::optional<std::string> commandHelp(const std::string& name) {
    const CommandEntry* entry = entryOf(name);
    if (!entry)
        return std::nullopt;
    std::string help =
        "uso: vekctl " + std::string(entry->usage) + "\n\n" + entry->what + "\n\nOpções:\n";
    // optionOf's result is dereferenced without a check, so every name in an entry's options list
    // must also appear in kOptions.
    for (const char* option : entry->options)
        help += optionLine(*optionOf(option));
    for (const char* option : kCommonOptions)
        help += optionLine(*optionOf(option));
    return help + "\nExemplo:\n  " + entry->example + "\n";
}

bool takesOption(const std::string& command, const std::string& option) {
    // Common options and version pass for any name, even one that is no command. Otherwise the
    // option must be in the entry's list, and an unknown command accepts none: ("report", "csv")
    // is true, ("list", "csv") false.
    if (std::find(std::begin(kCommonOptions), std::end(kCommonOptions), option) !=
            std::end(kCommonOptions) ||
        option == "version")
        return true;
    const CommandEntry* entry = entryOf(command);
    return entry &&
           std::find(entry->options.begin(), entry->options.end(), option) != entry->options.end();
}

std::string commandSuggestion(const std::string& typed) {
    std::vector<std::string> names;
    for (const CommandEntry& c : commands())
        names.push_back(c.name);
    // Bare "config" joins the candidates on its own, so a typo of the command word alone can still
    // be matched. The other candidates include two-word names such as "config get", and "station"
    // has no bare entry.
    names.push_back("config");
    const auto meant = nearestWord(typed, names);
    // An empty string when nearestWord offers nothing, so callers can tell there is no hint to
    // print.
    return meant ? "você quis dizer " + *meant + "?" : std::string();
}

std::string optionSuggestion(const std::string& typed) {
    std::vector<std::string> names;
    // Only long names are candidates, and the hint puts "--" before the one chosen; short forms
    // such as -p are never offered.
    for (const OptionHelp& option : kOptions)
        names.push_back(option.name);
    const auto meant = nearestWord(typed, names);
    return meant ? "você quis dizer --" + *meant + "?" : std::string();
}

}  // namespace vek
