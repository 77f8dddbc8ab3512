// Helpers of the socket transport: socket error messages, host:port texts and
// applying a connection's parameters to its socket.
#pragma once

#include <cstdint>
#include <string>

#include "common/tzq_kyv_conn_params.h"

class TKyvTcpSocket;

// "Socket error " + code + ": " + text.
std::u16string FormatSocketError(int32_t aCode, const std::u16string& aText);
// The system's text for a socket error number (through FromSystemTextHook);
// "Host not found" for a name without address.
std::u16string SocketErrorText(int32_t aCode);
// The message of a failed connect: FormatSocketError, or for a name lookup
// that ran out a text of its own.
std::u16string ConnectErrorText(int32_t aCode);
// host:port, an IPv6 host in brackets.
std::u16string FormatServerHostPort(const std::u16string& aHost, int32_t aPort);
void ApplyConnectionParams(TKyvTcpSocket& aSocket, const TKyvConnectionParams& aParams);
