// The codes of a client message's header: operation codes (OpCode) and
// result codes (ResCode). On the wire each is one byte; a byte that has no
// name here is still carried as it is (a request may name any operation,
// and the dispatcher refuses what it does not know).
#pragma once

#include <cstdint>

namespace pellix {

// Operation codes of requests (1..12) and of the server's own answers and
// relays. What a request's 4..12 mean depends on its set: a reply or a
// decline on the question sets 1, 9 and 11; on the sets that store a
// request (3, 5, 13) the code of the command stored (TFiscalCop, TInlineOp).
enum TOpCode : std::uint8_t {
    // The first answer of a stored command whose send to the ECR failed (the
    // final answer carries the request's own code).
    opNotDelivered = 0,
    // Requests. 1 and 2 of a monitor set watch and unwatch it.
    opTake = 1,
    opRelease = 2,
    opReset = 3,
    opReply = 4,   // sets 1, 9, 11
    opDecline = 5, // sets 1, 9, 11
    opQuery = 7,
    opReplyAmount = 8,   // sets 1, 9
    opDeclineAmount = 9, // set 9
    opFirstRequest = opTake,
    opLastRequest = 12,

    // Relays of an ECR's online message, by the message kind they carry.
    // Set 1:
    opNotice0 = 0x80,
    opAsk1 = 0x81,
    opNoticeB = 0x82,
    opAsk7 = 0x84,
    opNoticeF = 0x85,
    opAmountNotice = 0x86, // kind 2
    // Kind 3, the end of a document, by its sub-kind and fields: sub-kinds 0..3
    // with field 5 empty, with fields 5 and 6, with field 5 alone; the
    // document stays open or is closed.
    opDocEndOpen = 0x87,
    opDocEndClosed = 0x88,
    opDocEndSub4 = 0x89,
    opDocEndOpenF56 = 0x8A,
    opDocEndClosedF56 = 0x8B,
    opDocEndOpenF5 = 0x8C,
    opDocEndClosedF5 = 0x8D,
    opDocEndSub5 = 0x8E,
    opDocEndSub6 = 0x8F,
    // Kind C: the question of an amount below 0, or of 0 and above.
    opAskNegative = 0x90,
    opAskNotNegative = 0x91,
    // Set 9: the amount questions of kinds 8, 9, D and E.
    opAskAmount8 = 0x80,
    opAskAmount9 = 0x81,
    opAskAmountD = 0x82,
    opAskAmountE = 0x83,
    // Set 11: the question of kind 4.
    opAsk4 = 0x80,

    // The first answer of a stored command that went to the ECR.
    opDelivered = 0xA0,
};

// The command codes (COP) stored on the fiscal sets 3 and 13, named by what
// the ECR's questions make of them (fiscal_requests.h): the sell question
// (kind 5) takes 4 and 6, the print question (kind 6) takes 5, the receipt
// question (kind A) takes all of them, each under its own prefix.
enum TFiscalCop : std::uint8_t {
    copSell = 4,        // the text; receipt "L;" + text
    copPrint = 5,       // the text; receipt "X;" + text
    copEnd = 6,         // the sell question's closing answer; receipt "E;" + text
    copReceiptC = 8,    // receipt "C;" + text
    copReceiptI = 9,    // receipt "I;" + text
    copReceiptH = 10,   // receipt "H;;;;;;"
    copReceiptF = 11,   // receipt "F;;;;;;"
    copReceiptAsk = 12, // receipt "H;;;;;;" or "F;;;;;;" by the ECR's field 3; answered once
};

// The inline operations stored on set 5, named by the letter each goes to
// the ECR under (InlineLetter).
enum TInlineOp : std::uint8_t {
    ioR = 4,
    ioP = 5,
    ioW = 6,
    ioT = 8,
    ioI = 9,
    ioC = 10,
    ioY = 11,
};

// Result codes of answers.
enum TResultCode : std::uint8_t {
    rcDone = 0,
    rcSetBusy = 2,
    rcRequestPending = 3,
    rcNotHolder = 4,
    rcNoReplyAwaited = 6,
    rcBadPassword = 8,
    rcLineTimeOut = 10,
    rcEcrError = 13,
    rcNotSupported = 14,
    rcLineNak = 17,
    rcBadSet = 19,
    rcBadEcr = 20,
    rcLineDiff = 21,
    rcNotConfirmed = 22,
    rcBadData = 23, // the request's payload is not what the operation takes
    rcTooLong = 24, // the command would not fit one block to the ECR
    rcStateStored = 101,
    rcStateHandedOver = 102,
    rcLineOther = 255,
};

} // namespace pellix
