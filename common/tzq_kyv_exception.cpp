/*
 * Builds and throws each error of the connection and protocol. Each routine picks the exception
 * class and composes the message from the caller's text or a text of tzq_kyv_texts, then passes it
 * through Hooked. For the server's answers it also sets KyvMessage or WrongPassword on a named
 * object before throwing it, so the extra field travels with the thrown copy.
 */
#include "common/tzq_kyv_exception.h"

#include "common/tzq_kyv_texts.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_types.h"

namespace {

// The message is carried as text; passing it through the system charset and
// back keeps exactly what the operating system's side can represent.
std::u16string Hooked(const std::u16string& aText) {
  return FromSystemTextHook(ToSystemTextHook(aText));
}

template <class E>
[[noreturn]] void RaiseHooked(const std::u16string& aText) {
  throw E(Hooked(aText));
}

// E must have a KyvMessage field; the three answer routines below are the ones that use this.
template <class E>
[[noreturn]] void RaiseAnswer(const std::u16string& aText, const std::u16string& aKyvMessage) {
  E e(Hooked(aText));
  e.KyvMessage = aKyvMessage;
  throw e;
}

// Each byte becomes one character, wrapped in double quotes: for example, the three bytes 1.x come
// out as the text "1.x" with its quotes.
std::u16string Quoted(const std::string& aRaw) { return u"\"" + AnsiToWideExtend(aRaw) + u"\""; }

}  // namespace

void RaiseConnectError(const std::u16string& aText) { RaiseHooked<EKyvErrorConnectError>(aText); }

void RaiseProxyConnectError(TKyvProxyType aProxyType, const std::u16string& aText) {
  throw EKyvErrorProxyConnectError(aProxyType, Hooked(aText));
}

void RaiseNotConnected() { throw EKyvErrorNotConnected(u"Not connected to server"); }

void RaiseNoRights() { throw EKyvErrorNoRights(u"No rights to perform operation"); }

void RaisePeerDisconnected() { RaiseHooked<EKyvErrorPeerDisconnected>(TextPeerDisconnected()); }

void RaisePeerDisconnectedText(const std::u16string& aText) {
  RaiseHooked<EKyvErrorPeerDisconnected>(aText);
}

void RaiseReadTimedout() { RaiseHooked<EKyvErrorReadTimedout>(TextReadTimedOut()); }

void RaiseWriteTimedout() { RaiseHooked<EKyvErrorWriteTimedout>(TextWriteTimedOut()); }

void RaiseConnReadError(const std::u16string& aText) {
  // The prefix is added after Hooked, so only the caller's text makes the round trip.
  throw EKyvErrorRead(u"Read error: " + Hooked(aText));
}

void RaiseConnWriteError(const std::u16string& aText) {
  throw EKyvErrorWrite(u"Write error: " + Hooked(aText));
}

void RaiseInvalidServerVersion(const std::string& aRawValue) {
  RaiseHooked<EKyvErrorInvalidServerVersion>(TextInvalidServerVersion() + u": " +
                                             Quoted(aRawValue));
}

// With an empty raw answer the message ends at the reason, for example Invalid server response: No
// server version tag. Otherwise the quoted bytes follow after another colon.
void RaiseInvalidServerResponse(const std::u16string& aReason, const std::string& aRawAnswer) {
  std::u16string msg = TextInvalidServerResponse() + u": " + aReason;
  if (!aRawAnswer.empty()) msg += u": " + Quoted(aRawAnswer);
  RaiseHooked<EKyvErrorInvalidServerResponse>(msg);
}

void RaiseInvalidClientMode() { RaiseHooked<EKyvErrorInvalidClientMode>(TextInvalidClientMode()); }

void RaiseInvalidDefaultProxy() {
  RaiseHooked<EKyvErrorInvalidDefaultProxy>(TextInvalidDefaultProxy());
}

void RaiseInvalidProxyType() { RaiseHooked<EKyvErrorInvalidProxyType>(TextInvalidProxyType()); }

// KyvMessage of this class is not set here and stays empty.
void RaiseProtocolAnswerWrong(const std::u16string& aText, const std::u16string& aWrongPassword) {
  EKyvErrorProtocolAnswerWrong e(Hooked(aText));
  e.WrongPassword = aWrongPassword;
  throw e;
}

void RaiseProtocolAnswerBlocked(const std::u16string& aText, const std::u16string& aKyvMessage) {
  RaiseAnswer<EKyvErrorProtocolAnswerBlocked>(aText, aKyvMessage);
}

void RaiseProtocolAnswerError(const std::u16string& aText, const std::u16string& aKyvMessage) {
  RaiseAnswer<EKyvErrorProtocolAnswerError>(aText, aKyvMessage);
}

void RaiseProtocolAnswerDupl(const std::u16string& aText, const std::u16string& aKyvMessage) {
  RaiseAnswer<EKyvErrorProtocolAnswerDupl>(aText, aKyvMessage);
}
