// Errors of the server connection and protocol, and one raising routine per
// error so that every site composes its message the same way.
#pragma once

#include <string>
#include <utility>

#include "common/tzq_kyv_types.h"
#include "foundation/tzq_sysutils.h"

class EKyvError : public Exception {
 public:
  using Exception::Exception;
};

class EKyvErrorConnection : public EKyvError {
 public:
  using EKyvError::EKyvError;
};

class EKyvErrorConnectionProxy : public EKyvErrorConnection {
 public:
  using EKyvErrorConnection::EKyvErrorConnection;
  TKyvProxyType ProxyType = KYV_PROXY_TYPE_NONE;
};

class EKyvErrorProxyConnectError : public EKyvErrorConnectionProxy {
 public:
  EKyvErrorProxyConnectError(TKyvProxyType aProxyType, std::u16string aErrorText)
      : EKyvErrorConnectionProxy(std::move(aErrorText)) {
    ProxyType = aProxyType;
  }
};

#define KYV_ERROR_CLASS(name, parent) \
  class name : public parent {        \
   public:                            \
    using parent::parent;             \
  }

KYV_ERROR_CLASS(EKyvErrorConnectError, EKyvErrorConnection);
KYV_ERROR_CLASS(EKyvErrorReadTimedout, EKyvErrorConnection);
KYV_ERROR_CLASS(EKyvErrorWriteTimedout, EKyvErrorConnection);
KYV_ERROR_CLASS(EKyvErrorNotConnected, EKyvErrorConnection);
KYV_ERROR_CLASS(EKyvErrorRead, EKyvErrorConnection);
KYV_ERROR_CLASS(EKyvErrorWrite, EKyvErrorConnection);
KYV_ERROR_CLASS(EKyvErrorPeerDisconnected, EKyvErrorConnection);
KYV_ERROR_CLASS(EKyvErrorKyvProtocol, EKyvError);
KYV_ERROR_CLASS(EKyvErrorInvalidServerVersion, EKyvErrorKyvProtocol);
KYV_ERROR_CLASS(EKyvErrorInvalidServerResponse, EKyvErrorKyvProtocol);

// Login refused: wrong password. WrongPassword is the password the server
// refused; KyvMessage stays empty for this answer.
class EKyvErrorProtocolAnswerWrong : public EKyvErrorKyvProtocol {
 public:
  using EKyvErrorKyvProtocol::EKyvErrorKyvProtocol;
  std::u16string WrongPassword;
  std::u16string KyvMessage;
};

// Login refused: account blocked (KyvMessage is the server's access message),
// server-side error, account already connected.
#define KYV_ANSWER_CLASS(name)                          \
  class name : public EKyvErrorKyvProtocol {            \
   public:                                              \
    using EKyvErrorKyvProtocol::EKyvErrorKyvProtocol;   \
    std::u16string KyvMessage;                          \
  }

KYV_ANSWER_CLASS(EKyvErrorProtocolAnswerBlocked);
KYV_ANSWER_CLASS(EKyvErrorProtocolAnswerError);
KYV_ANSWER_CLASS(EKyvErrorProtocolAnswerDupl);

#undef KYV_ANSWER_CLASS

KYV_ERROR_CLASS(EKyvErrorInvalidClientMode, EKyvError);
KYV_ERROR_CLASS(EKyvErrorInvalidDefaultProxy, EKyvError);
KYV_ERROR_CLASS(EKyvErrorInvalidProxyType, EKyvError);
KYV_ERROR_CLASS(EKyvErrorNoRights, EKyvError);

#undef KYV_ERROR_CLASS

// Composed messages pass ToSystemTextHook, as every text the system hands to
// the operating system or its exception machinery does; the two guard
// messages below are fixed ASCII and are not hooked.
[[noreturn]] void RaiseConnectError(const std::u16string& aText);
[[noreturn]] void RaiseProxyConnectError(TKyvProxyType aProxyType, const std::u16string& aText);
[[noreturn]] void RaiseNotConnected();
[[noreturn]] void RaiseNoRights();
[[noreturn]] void RaisePeerDisconnected();
[[noreturn]] void RaisePeerDisconnectedText(const std::u16string& aText);
[[noreturn]] void RaiseReadTimedout();
[[noreturn]] void RaiseWriteTimedout();
[[noreturn]] void RaiseConnReadError(const std::u16string& aText);
[[noreturn]] void RaiseConnWriteError(const std::u16string& aText);
// Raw server bytes are widened one by one (byte value = character code), so
// the message shows exactly what arrived whatever charset the server uses.
[[noreturn]] void RaiseInvalidServerVersion(const std::string& aRawValue);
[[noreturn]] void RaiseInvalidServerResponse(const std::u16string& aReason,
                                             const std::string& aRawAnswer);
[[noreturn]] void RaiseInvalidClientMode();
[[noreturn]] void RaiseInvalidDefaultProxy();
[[noreturn]] void RaiseInvalidProxyType();
[[noreturn]] void RaiseProtocolAnswerWrong(const std::u16string& aText,
                                           const std::u16string& aWrongPassword);
[[noreturn]] void RaiseProtocolAnswerBlocked(const std::u16string& aText,
                                             const std::u16string& aKyvMessage);
[[noreturn]] void RaiseProtocolAnswerError(const std::u16string& aText,
                                           const std::u16string& aKyvMessage);
[[noreturn]] void RaiseProtocolAnswerDupl(const std::u16string& aText,
                                          const std::u16string& aKyvMessage);
