// The texts the server writes to its log or hands out as error and refusal
// texts, in one table, used by name. "{1}", "{2}", ... in a text stand for
// the arguments given to SystemText, in order; the number of arguments is
// checked when the call is compiled. The result codes' names are the second
// table here (ResultCodeText).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace pellix {

enum class TText : std::uint8_t {
    // ECR messages (poll thread).
    EcrUnknownMessage,
    EcrRepeatedBlock,
    EcrSharedNumber,
    FpSellUnknownCop,
    FpPrintUnknownCop,
    RecUnknownCop,
    // Document and line numbers, and the save that guards them.
    DocNumbersExhausted,
    LineNumbersUsedUp,
    NumberSavesWorkAgain,
    NumberSaveFailed,
    // Connections refused and wrong set passwords.
    UnknownAddress,
    ConnectionRefused,
    ConnectionsRefused,
    RefusedNotAllowed,
    RefusedTooMany,
    WrongPassword,
    WrongPasswords,
    // The list of allowed clients.
    AllowMoreThanOneItem,
    AllowNotANetwork,
    AllowNoPrefixLength,
    AllowHostBitsSet,
    AllowNoNetworks,
    AllowEmptyItem,
    // The socket server's errors (TSockServer::OnError, listen failures).
    ListenCreate,
    ListenNoDelay,
    ListenKeepAlive,
    ListenListen,
    ListenBind,
    ListenFailed,
    ListenNotifier,
    AcceptFailed,
    AcceptNotifier,
    BytesMissing,
    IdTooBig,
    NotAllSent,
};

struct TTextRow {
    TText Id;
    std::string_view Text;
};

// clang-format off
inline constexpr std::array SystemTexts = {
    TTextRow{TText::EcrUnknownMessage, "Unknown message from ECR {1}  Block:{2}"},
    TTextRow{TText::EcrRepeatedBlock, "Repeated block: {1}"},
    TTextRow{TText::EcrSharedNumber, "Two ECRs may share number {1}: its answers change between serial numbers {2} and {3} "
                                     "(the messages of one of them are lost; give each ECR a number of its own)"},
    TTextRow{TText::FpSellUnknownCop, "AskFPSell: Unknown COP: ${1}"},
    TTextRow{TText::FpPrintUnknownCop, "AskFPPrint: Unknown COP: ${1}"},
    TTextRow{TText::RecUnknownCop, "AskRec: Unknown COP: ${1}"},

    TTextRow{TText::DocNumbersExhausted, "No document number left (next document number {1}): documents get number 0 "
                                         "until a new one is set"},
    TTextRow{TText::LineNumbersUsedUp, "Line numbers of document {1} of ECR {2} used up: document closed"},
    TTextRow{TText::NumberSavesWorkAgain, "Settings saved again after {1} failed saves: numbers are handed out again "
                                          "and the line goes on"},
    TTextRow{TText::NumberSaveFailed, "Settings not saved ({1}): no document or line number is handed out and the line "
                                      "waits until the settings can be saved"},

    TTextRow{TText::UnknownAddress, "an unknown address"},
    TTextRow{TText::ConnectionRefused, "Connection from {1} refused: {2}."},
    TTextRow{TText::ConnectionsRefused, "Connections from {1} refused: {2}; {3} since the last line about it."},
    TTextRow{TText::RefusedNotAllowed, "not an allowed client (see pellix config allow)"},
    TTextRow{TText::RefusedTooMany, "too many connections from that address (see pellix config max-per-address)"},
    TTextRow{TText::WrongPassword, "Wrong set password from {1}."},
    TTextRow{TText::WrongPasswords, "Wrong set password from {1} ({2} since the last line about it)."},

    TTextRow{TText::AllowMoreThanOneItem, "'{1}' is more than one item (items are separated by commas)"},
    TTextRow{TText::AllowNotANetwork, "'{1}' is not an address or a network (such as 192.168.1.0/24, 10.1.2.3 or "
                                      "fd00::/8)"},
    TTextRow{TText::AllowNoPrefixLength, "'{1}' has no prefix length 0..{2} after the '/'"},
    TTextRow{TText::AllowHostBitsSet, "'{1}' has address bits set beyond its prefix; the network is {2}/{3}"},
    TTextRow{TText::AllowNoNetworks, "no networks given (\"any\" allows every address)"},
    TTextRow{TText::AllowEmptyItem, "an empty item in the list (items are separated by one comma)"},

    TTextRow{TText::ListenCreate, "Unable to create socket"},
    TTextRow{TText::ListenNoDelay, "Seting socket NODELAY"},
    TTextRow{TText::ListenKeepAlive, "Seting Socket KEEPALIVE"},
    TTextRow{TText::ListenListen, "Seting socket to listen"},
    TTextRow{TText::ListenBind, "Binding socket and address"},
    TTextRow{TText::ListenFailed, "{1} ({2})"},
    TTextRow{TText::ListenNotifier, "AsynchSelect:FD_ACCEPT"},
    TTextRow{TText::AcceptFailed, "Accepting invalid socket"},
    TTextRow{TText::AcceptNotifier, "Accepting WSAAsyncSelect<>0"},
    TTextRow{TText::BytesMissing, "Bytes Missing"},
    TTextRow{TText::IdTooBig, "ID too big"},
    TTextRow{TText::NotAllSent, "Not all bytes sended"},
};
// clang-format on

// The text of id, as it stands in the table.
constexpr std::string_view TextOf(TText id) { return SystemTexts[static_cast<std::size_t>(id)].Text; }

// How many arguments a text takes: its placeholders are "{1}".."{n}", each
// at least once and none beyond; -1 for a text whose placeholders skip a
// number or are not a single digit 1..9 in braces.
constexpr int PlaceholderCount(std::string_view text) {
    unsigned seen = 0;
    int highest = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '{')
            continue;
        if (i + 2 >= text.size() || text[i + 1] < '1' || text[i + 1] > '9' || text[i + 2] != '}')
            return -1;
        const int n = text[i + 1] - '0';
        seen |= 1u << n;
        highest = n > highest ? n : highest;
        i += 2;
    }
    for (int n = 1; n <= highest; ++n)
        if ((seen & (1u << n)) == 0)
            return -1;
    return highest;
}

// The table is in the order of TText and every text's placeholders are sound.
constexpr bool SystemTextsSound() {
    for (std::size_t i = 0; i < SystemTexts.size(); ++i)
        if (static_cast<std::size_t>(SystemTexts[i].Id) != i || PlaceholderCount(SystemTexts[i].Text) < 0)
            return false;
    return static_cast<std::size_t>(TText::NotAllSent) + 1 == SystemTexts.size();
}
static_assert(SystemTextsSound(), "the system texts must follow TText and number their placeholders 1..n");

// pattern with each "{n}" replaced by args[n - 1] (one pass: what an argument
// brings is not read again); a placeholder without its argument stays.
std::string FormatText(std::string_view pattern, std::initializer_list<std::string_view> args);

namespace detail {
inline std::string_view TextArg(std::string_view s) { return s; }
inline std::string TextArg(std::integral auto n) { return std::to_string(n); }
} // namespace detail

// The text of Id with its arguments (texts, or integers in decimal).
template <TText Id, class... TArgs>
std::string SystemText(const TArgs&... args) {
    static_assert(PlaceholderCount(TextOf(Id)) == static_cast<int>(sizeof...(TArgs)),
                  "the text takes another number of arguments");
    return FormatText(TextOf(Id), {std::string_view(detail::TextArg(args))...});
}

// Short English meaning of a result code ("done", "set busy", ...); "unknown"
// for a code that has no name (TResultCode).
std::string ResultCodeText(std::uint8_t code);

} // namespace pellix
