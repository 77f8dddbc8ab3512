/*
 * Each routine returns a new string holding one fixed English message, used in log lines and
 * exception texts. Callers append their details to the returned copy, as the raising routines and
 * the connecting texts do with a colon and a space. Only TextNewStaticPasswordSent takes an
 * argument.
 */
#include "common/tzq_kyv_texts.h"

std::u16string TextInvalidPassword() { return u"INVALID PASSWORD"; }
std::u16string TextStatic() { return u"Static"; }
std::u16string TextDynamic() { return u"Dynamic"; }
std::u16string TextAccountIsBlocked() { return u"ACCOUNT IS BLOCKED"; }
std::u16string TextAccountIsAlreadyConnected() { return u"ACCOUNT IS ALREADY CONNECTED"; }
std::u16string TextAccountBlockedOrInvalidPassword() { return u"ACCOUNT IS BLOCKED or INVALID PASSWORD"; }
std::u16string TextUnknownServerError() { return u"UNKNOWN SERVER ERROR"; }
std::u16string TextNoServerVersionTag() { return u"No server version tag"; }
// RaiseInvalidServerVersion follows this with a colon, a space and the raw value in quotes.
std::u16string TextInvalidServerVersion() { return u"Invalid server version"; }
std::u16string TextNoAccessLevelTag() { return u"No access level tag"; }
std::u16string TextUnknownAccessLevel() { return u"Unknown access level"; }
std::u16string TextNoControlValueTag() { return u"No control value tag"; }
std::u16string TextInvalidControlValue() { return u"Invalid control value"; }
// RaiseInvalidDefaultProxy, RaiseInvalidProxyType and RaiseInvalidClientMode throw these texts as
// they stand, with no detail.
std::u16string TextInvalidDefaultProxy() { return u"Invalid default proxy"; }
std::u16string TextInvalidProxyType() { return u"Invalid proxy type"; }
// RaiseInvalidServerResponse follows this with the caller's reason and, when the raw answer is not
// empty, the quoted answer.
std::u16string TextInvalidServerResponse() { return u"Invalid server response"; }
std::u16string TextInvalidClientMode() { return u"Invalid client mode"; }
std::u16string TextErrorConnectingToProxy() { return u"Error of connecting to proxy-server"; }
// ConnectingToProxyText adds a colon, the proxy type name and another colon. Then come the host
// and port joined by JoinHostPort, and a trailing " ...".
std::u16string TextConnectingToProxy() { return u"Connecting to proxy-server"; }
std::u16string TextKyvProtocolIsInitiated() { return u"KYV protocol is initiated"; }
std::u16string TextKyvProtocolExtensions() { return u"KYV protocol extensions"; }
std::u16string TextRecorderFileIsWritten() { return u"RECORDER: file is written"; }
std::u16string TextConnectedToProxy() { return u"Connected to proxy-server"; }
std::u16string TextConnectingToSystemManager() { return u"Connecting to KYV System Manager"; }
std::u16string TextConnectedToSystemManager() { return u"Connected to KYV System Manager"; }
std::u16string TextSystemManagerError() { return u"KYV System Manager error"; }
// ConnectingToServerText adds a colon, the host and port joined by JoinHostPort, and " ...". For
// example, host h and port 80 give this text, a colon, the joined pair of h and 80, then the three
// dots.
std::u16string TextConnectingToServer() { return u"Connecting to KYV Server"; }
std::u16string TextErrorConnectingToServer() { return u"Error of connecting to KYV Server"; }
std::u16string TextConnectedToServer() { return u"Connected to KYV Server"; }
std::u16string TextInvalidRadioIfcConfiguration() { return u"Invalid radio interface configuration"; }
std::u16string TextInvalidRadioIfcType() { return u"Invalid radio interface type"; }
std::u16string TextInvalidWireMode() { return u"Invalid wire mode"; }
std::u16string TextRxIsStopped() { return u"RX is stopped"; }
std::u16string TextRxIsAborted() { return u"RX is aborted"; }
std::u16string TextServiceSoundIsStarted() { return u"Service sound is started"; }
std::u16string TextServiceSoundIsStopped() { return u"Service sound is stopped"; }
std::u16string TextExternalSoundIsStarted() { return u"External sound is started"; }
std::u16string TextExternalSoundIsStopped() { return u"External sound is stopped"; }
std::u16string TextExternalSoundIsAborted() { return u"External sound is aborted"; }
std::u16string TextInternal() { return u"INTERNAL"; }
std::u16string TextStarted() { return u"Started"; }
std::u16string TextStopped() { return u"Stopped"; }
std::u16string TextTxIsApprovedAndStarted() { return u"TX is approved and started"; }
std::u16string TextTxIsStopped() { return u"TX is stopped"; }
std::u16string TextTxAbortedByServer() { return u"TX have been aborted by server"; }
std::u16string TextTxWaitsEndOfData() { return u"TX waits end of data"; }
std::u16string TextTxDataEnded() { return u"TX data ended"; }
std::u16string TextNetworks() { return u"Networks"; }
std::u16string TextAutomaticPrivateReplyIsSent() { return u"Automatic private reply is sent"; }
std::u16string TextPublic() { return u"Public"; }
std::u16string TextPrivate() { return u"Private"; }
std::u16string TextMessageFrom() { return u"message from"; }
std::u16string TextRxBufferPoolUnderflow() { return u"RX: Buffer pool underflow"; }
std::u16string TextAudioBufferPoolUnderflow() { return u"Audio: Buffer pool underflow"; }
std::u16string TextAudioIsNotResponding() { return u"FATAL: Audio is not responding: check your sound card or power supply"; }
std::u16string TextServerTimedOut() { return u"Server timed out"; }
std::u16string TextServerTimeoutHard() { return u"Server timeout HARD"; }
std::u16string TextBlockedClients() { return u"Blocked clients"; }
std::u16string TextMutedClients() { return u"Muted clients"; }
std::u16string TextAdministrators() { return u"Administrators"; }
std::u16string TextModes() { return u"Modes"; }
std::u16string TextNotices() { return u"Notices"; }
std::u16string TextPlayBufferIsEmpty() { return u"Play buffer is empty"; }
std::u16string TextSilentBlockIsInserted() { return u"Silent block is inserted"; }
std::u16string TextRxIsWaitingPlayStop() { return u"RX is waiting play stop"; }
// The text of RaisePeerDisconnected; RaisePeerDisconnectedText raises the same error class with
// the caller's text instead of this one.
std::u16string TextPeerDisconnected() { return u"Peer disconnected"; }
// Raised as EKyvErrorReadTimedout by RaiseReadTimedout, with no detail added. The write text below
// goes the same way as EKyvErrorWriteTimedout.
std::u16string TextReadTimedOut() { return u"Read timed out"; }
std::u16string TextWriteTimedOut() { return u"Write timed out"; }
std::u16string TextKyvServerProtocolError() { return u"KYV server protocol error"; }
std::u16string TextKyvServerAnswer() { return u"KYV server answer"; }
std::u16string TextAccessList() { return u"Access list"; }
// The address is appended as given; an empty one leaves the text ending in a colon and a space.
std::u16string TextNewStaticPasswordSent(const std::u16string& aEMail) { return u"New static password was sent by email: " + aEMail; }
