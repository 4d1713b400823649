/*
 * Holds the interface texts in two languages and decides which of the two a caller gets. The
 * one-argument Txt reads the shared LangIndex on each call and hands it to the two-argument form,
 * which uses the entry's numeric value as the row of TextTable. Rows must therefore stand in the
 * order of TTextEntry: nothing compares the Name column, so a swapped row would silently show the
 * wrong text. SetLangIndexFromSystem stores the language and has to run before the first text is
 * fetched; until then LangIndex is 1 and texts come out in English.
 */
#include "UTexts.h"

#include "UFileUtils.h"
#include "URunSettings.h"

namespace ashveil {

namespace {
// The program's short notice line after the version number; the same in both languages.
constexpr const char* kNotice = "Freeware, use at your own risk";
}  // namespace

// Copied byte for byte from the product's text table. The English
// txtCompletion really begins with the Cyrillic capital Es (U+0421), written
// as an escape so nobody "fixes" it into a Latin C.
const TTextPair TextTable[TextEntryCount] = {
    {"txtInit", {"Инициализация...", "Initialization..."}},
    {"txtDeleting", {"Удаление файлов...", "Deleting files..."}},
    {"txtCreatingDds", {"Создание dds-файлов...", "Creating a dds-file..."}},
    {"txtCreatingVisual", {"Создание visual-файлов...", "Creating a visual-file..."}},
    {"txtCompletion",
     {"Завершение...",
      "\xD0\xA1"
      "ompletion..."}},
    {"txtVersion", {"Версия:", "Version:"}},
    {"txtNotice", {kNotice, kNotice}},
    {"txtBack", {"< Назад", "< Back"}},
    {"txtNext", {"Вперед >", "Next >"}},
    {"txtExit", {"Выйти", "Exit"}},
    {"txtSelectLanguage", {"Выберите язык:", "Select a language:"}},
    {"txtSpecifyPath", {"Укажите путь к файлу WorldOfTanks.exe:", "Specify the path to WorldOfTanks.exe:"}},
    {"txtSelectFile", {"Выбрать...", "Select..."}},
    {"txtExeNotFound", {"Файл WorldOfTanks.exe не найден!", "File WorldOfTanks.exe not found!"}},
    {"txtClientInfoFailed",
     {"Не удалось получить информацию о файлах клиента! Возможно часть файлов отсутствует или их формат "
      "программе неизвестен.",
      "Unable to get information about the client files! Perhaps part of the files is missing or its format "
      "is unknown."}},
    {"txtModelFoldersFound",
     {"В каталоге \"...\\res_mods\\\" обнаружены подпапки моделей (\"content\", \"vehicles\"...):",
      "In the directory \"...\\res_mods\\\" found model subfolders (\"content\", \"vehicles\"...):"}},
    {"txtDeleteAll",
     {"Найти и удалить все находящиеся в них visual-файлы", "Find and remove all visual-files in them"}},
    {"txtOverwrite", {"При совпадении имён файлов их перезаписывать", "Overwrite files of the same names"}},
    {"txtIgnore", {"Игнорировать файлы при совпадении имён", "Ignore files of the same names"}},
    {"txtSkipExtraction", {"Пропустить шаг извлечения visual-файлов", "Skip step extracting visual-files"}},
    {"txtSelectionComment",
     {"        Если visual-файлы уже созданы и необходимо изменить только цвета текстур в dds-файлах, то "
      "выберите последний пункт.",
      "        If visual-files have already been created and you need to change only the texture colors in "
      "the dds-files, then select the last item."}},
    {"txtSelectMods", {"Выберите модификации:", "Select mods:"}},
    {"txtCrashTanks", {"CrashTanks", "CrashTanks"}},
    {"txtDPT", {"Уничтоженные танки игроков", "Destroyed players tanks"}},
    {"txtITS", {"Внутренняя поверхность танков", "Inside tanks surface"}},
    {"txtCT", {"Сбитые траки", "Crashed tracks"}},
    {"txtMapTanks", {"MapTanks", "MapTanks"}},
    {"txtMEM", {"Военная техника на картах", "Military equipment on maps"}},
    {"txtTrains", {"Trains", "Trains"}},
    {"txtWCT", {"Целые вагоны и поезда", "Whole carriages and trains"}},
    {"txtDCT", {"Уничтоженные вагоны и поезда", "Destroyed carriages and trains"}},
    {"txtModListComment",
     {"        В соответствии с выбранными модификациями в каталоге \"...\\res_mods\" будут созданы "
      "модифицированные visual-файлы моделей танков.",
      "        In accordance with the chosen modifications in the directory \"...\\res_mods\" will be "
      "created modified visual-files of the tanks models."}},
    {"txtFileNotFound", {"Файл не найден", "File not found"}},
    {"txtPkgError",
     {"При работе с одним из pkg-архивов возникла ошибка. Работа с ним будет прервана.",
      "When using one of the pkg-archive error occurred. Working with them it will be terminated."}},
    {"txtSelectColour", {"Выбрать...", "Select..."}},
    {"txtSetupComplete", {"Установка завершена!", "Setup is complete!"}},
    {"txtWotmodChoice",
     {"Записать один пакет .wotmod вместо отдельных файлов", "Write one .wotmod package instead of loose files"}},
};

// An entry outside the table gives an empty string instead of a read past the array. The cast to
// size_t turns a negative value into a huge one, so the single comparison covers both ends.
std::string Txt(TTextEntry entry, uint16_t lang) {
  const size_t i = static_cast<size_t>(entry);
  if (i >= TextEntryCount) return std::string();
  // Maps every nonzero index to 1, which keeps the access inside the two-element array: lang 7
  // reads Text[1].
  return TextTable[i].Text[lang == 0 ? 0 : 1];
}

// The result is a copy made for the language of this moment. A window that already holds a text
// keeps it after LangIndex changes and has to fetch it again.
std::string Txt(TTextEntry entry) {
  return Txt(entry, LangIndex);
}

// Compares the whole identifier, region included, not just its language part: 1049 gives 0, while
// 2073, Russian with another region, gives 1.
uint16_t LangIndexFromLangId(uint16_t langId) {
  return langId == 1049 ? 0 : 1;
}

// Each argument may be null, as getenv returns for an unset variable. The first usable value
// settles the answer even when it isn't Russian: (null, "", "ru_RU.UTF-8") gives 0, but ("C",
// null, "ru_RU.UTF-8") gives 1, because "C" is reached first.
uint16_t LangIndexFromLocale(const char* lcAll, const char* lcMessages, const char* lang) {
  // POSIX precedence: the first variable that is set and not empty decides.
  for (const char* value : {lcAll, lcMessages, lang}) {
    if (!value || !*value) continue;
    const std::string v = LowerAZ(value);
    // The language code must end after "ru", so "ru", "ru_RU" and "ru.UTF-8" match and "run" does
    // not. The size test comes before v[2] because a two-letter value has no third character to
    // look at.
    const bool russian =
        v.compare(0, 2, "ru") == 0 && (v.size() == 2 || v[2] == '_' || v[2] == '.' || v[2] == '@');
    return russian ? 0 : 1;
  }
  // Reached only when all three values are null or empty.
  return 1;
}

// Overwrites whatever LangIndex holds, so a call after the user has picked a language would undo
// that choice.
void SetLangIndexFromSystem() {
  LangIndex = SystemLangIndex();
}

}  // namespace ashveil
