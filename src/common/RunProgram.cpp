#include "RunProgram.h"

#include <QProcess>
#include <QStringList>

#include "Settings.h"

namespace orv {

bool RunProgram(const QString& file, const QString& parameters, const QString& folder, const QString& launcher)
{
    if (file.isEmpty())
        return false;
    QStringList arguments = QProcess::splitCommand(parameters);
    QString program = file;
    if (file.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) {
        QStringList command = QProcess::splitCommand(launcher);
        if (command.isEmpty())
            return false;
        program = command.takeFirst();
        arguments = command + QStringList{file} + arguments;
    }
    return QProcess::startDetached(program, arguments, folder);
}

bool RunProgram(const QString& file, const QString& parameters, const QString& folder)
{
    return RunProgram(file, parameters, folder, settings::ReadGameLauncher());
}

} // namespace orv
