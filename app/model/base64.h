#pragma once
// Base64 in the forms subscriptions and headers use.

#include <QByteArray>
#include <QString>
#include <optional>

namespace quillon {

// Standard alphabet with "=" padding; any other character, or a bad length, is an error.
std::optional<QByteArray> decodeBase64Strict(const QByteArray& text);

// Either alphabet, white space anywhere and padding optional: the forms subscription
// servers send in practice.
std::optional<QByteArray> decodeBase64Lenient(const QString& text);

QString base64UrlNoPadding(const QByteArray& bytes);

}  // namespace quillon
