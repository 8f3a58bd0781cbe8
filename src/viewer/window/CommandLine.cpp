/*
 * Turns the viewer's start parameters into a StartRequest. Each usable parameter overwrites the
 * address and turns on auto-connect, so the last one wins. Empty parameters and those starting
 * with '-' are skipped, and of the '/KEY=value' forms only /COMMAND with a non-empty value counts.
 * Anything else is treated as a link when it contains "//" or "\\\\" and as a plain address
 * otherwise.
 */
#include "CommandLine.h"

#include "Address.h"

namespace orv::viewer {

StartRequest ParseCommandLine(const QStringList& parameters)
{
    StartRequest request;
    for (const QString& parameter : parameters) {
        if (parameter.isEmpty() || parameter.startsWith('-'))
            continue;
        if (parameter.startsWith('/')) {
            const qsizetype equals = parameter.indexOf('=');
            // Without '=', the whole parameter is the key.
            const QString key = (equals < 0 ? parameter : parameter.left(equals)).toUpper();
            if (key != QLatin1String("/COMMAND"))
                continue;
            // The menu entry starts us with "/COMMAND=" and no link: nothing to connect to.
            if (equals == parameter.size() - 1)
                continue;
            request.address = QString::fromStdString(AddressTextFromUrl(parameter.mid(equals + 1).toStdString()));
            request.autoConnect = true;
            continue;
        }
        const bool link = parameter.contains(QLatin1String("//")) || parameter.contains(QLatin1String("\\\\"));
        request.address = link ? QString::fromStdString(AddressTextFromUrl(parameter.toStdString())) : parameter;
        request.autoConnect = true;
    }
    return request;
}

} // namespace orv::viewer
