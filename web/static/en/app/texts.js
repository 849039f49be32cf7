// Every text of the pages, in English and Swedish. A value is a template with
// {name} placeholders, or a function where the two languages build the text
// differently. Both dictionaries hold the same keys.

export const en = {
  pageTitle: 'modulon – {course}',
  loading: 'Loading the course plan…',
  roleTeacher: 'Teacher',
  roleStudent: 'Student',
  otherLanguage: 'På svenska',
  otherLanguageLabel: 'Visa på svenska',

  sessionEndedTitle: 'Your session has ended',
  sessionEnded: 'Your session has ended. Open the tool again from the course in Canvas.',
  sessionEndedHow: 'Go back to the course in Canvas and open modulon from there, for example from the course menu. Nothing you saved is lost.',

  loadFailed: 'Could not load the course plan',
  noConnection: 'no contact with the service',
  retry: 'Try again',
  errorDetail: '{what} ({detail})',

  planningHeading: 'Planning',
  planningSwitch: 'Students can see the plan',
  planningOnSince: 'Switched on {time}.',
  planningOffNote: 'Students see nothing yet. Switch the plan on when it is ready.',
  confirmOffTitle: 'Hide the plan from students?',
  confirmOffText: 'Students will see nothing of the plan until you switch it on again. What you have planned is kept.',
  confirmOffYes: 'Hide the plan',
  confirmOffNo: 'Keep it visible',
  on: 'On',
  off: 'Off',

  modulesHeading: 'Modules',
  unpublished: 'Unpublished',
  instruction: 'Instruction',
  instructionHint: 'Shown to students above the module’s activities.',
  noItems: 'This module has no items.',
  opensNewTab: '(opens in a new tab)',

  type_Assignment: 'Assignment',
  type_Quiz: 'Quiz',
  type_Page: 'Page',
  type_Discussion: 'Discussion',
  type_File: 'File',
  type_ExternalUrl: 'External link',
  type_ExternalTool: 'External tool',
  type_SubHeader: 'Heading',
  type_Other: 'Item',

  visible: 'Visible to students',
  start: 'Start',
  end: 'End',
  estimated: 'Estimated hours',
  categories: 'Categories',
  chooseCategory: 'Category',
  chooseCategoryPrompt: 'Choose…',
  addCategory: 'Add',
  addCategoryLabel: 'Add category to {item}',
  removeCategory: 'Remove category {name}',
  noCategories: 'No categories',
  changed: 'Changed {time}',
  neverChanged: 'Not planned yet',
  myEstimate: 'My estimate',
  myEstimateHours: 'My estimate (hours)',
  myEstimateHintTeacher: 'Only you see this.',
  hours: '{n} h',
  hoursInvalid: 'Write a number of hours, for example 1.5.',
  endBeforeStart: 'The end is before the start.',
  dateIncomplete: 'Write the whole date.',

  saving: 'Saving…',
  saved: 'Saved',
  saveFailed: 'Could not save',
  announceSaved: 'Saved: {field}',
  fieldOf: '{field}, {item}',

  studentNotYet: 'Your teacher has not published the plan for this course yet. When it is ready, you will find here what to do each week, with dates and roughly how long each part takes.',
  studentNothingVisible: 'The plan is published, but no activities have been shared yet. Have a look again later.',
  when: 'When',
  teacherEstimate: 'Teacher’s estimate',
  noDates: 'No dates yet',
  addToCalendar: 'Add to my calendar',
  addingToCalendar: 'Adding…',
  addedAt: 'Added {time}',
  calendarFailed: 'Could not add to your calendar',
  announceAdded: 'Added to your calendar: {item}',
  calendarDescription: '{module}, {course}. {url}',

  workloadHeading: 'Workload per week',
  workloadEmpty: 'No activity has both dates and an estimate yet, so there is no workload to show.',
  workloadTeacherSeries: 'Teacher’s estimate',
  workloadOwnSeries: 'My estimates',
  workloadOwnNote: 'Where you have not given an estimate of your own, the teacher’s is used.',
  workloadSummary: ({ week, hours, total, count }) =>
    `Most hours in ${week}: ${hours} h. In total ${total} h over ${count} ${count === 1 ? 'week' : 'weeks'}.`,
  workloadTruncated: 'Only the first {count} weeks are shown.',
  workloadTable: 'Show the figures as a table',
  workloadHoursAxis: 'Hours',
  weekColumn: 'Week',
  weekShort: ({ day }) => day,
  weekLong: ({ day }) => `week of ${day}`,
  weekHeader: ({ day }) => `Week of ${day}`,
};

export const sv = {
  pageTitle: 'modulon – {course}',
  loading: 'Hämtar kursplaneringen…',
  roleTeacher: 'Lärare',
  roleStudent: 'Student',
  otherLanguage: 'In English',
  otherLanguageLabel: 'Show in English',

  sessionEndedTitle: 'Din session har gått ut',
  sessionEnded: 'Din session har gått ut. Öppna verktyget igen från kursen i Canvas.',
  sessionEndedHow: 'Gå tillbaka till kursen i Canvas och öppna modulon därifrån, till exempel via kursmenyn. Det du har sparat finns kvar.',

  loadFailed: 'Det gick inte att hämta kursplaneringen',
  noConnection: 'ingen kontakt med tjänsten',
  retry: 'Försök igen',
  errorDetail: '{what} ({detail})',

  planningHeading: 'Planering',
  planningSwitch: 'Studenterna kan se planeringen',
  planningOnSince: 'Påslagen sedan {time}.',
  planningOffNote: 'Studenterna ser ingenting ännu. Slå på planeringen när den är klar.',
  confirmOffTitle: 'Dölja planeringen för studenterna?',
  confirmOffText: 'Studenterna ser ingenting av planeringen förrän du slår på den igen. Det du har planerat finns kvar.',
  confirmOffYes: 'Dölj planeringen',
  confirmOffNo: 'Låt den vara synlig',
  on: 'På',
  off: 'Av',

  modulesHeading: 'Moduler',
  unpublished: 'Opublicerad',
  instruction: 'Instruktion',
  instructionHint: 'Visas för studenterna ovanför modulens aktiviteter.',
  noItems: 'Modulen har inget innehåll.',
  opensNewTab: '(öppnas i en ny flik)',

  type_Assignment: 'Uppgift',
  type_Quiz: 'Quiz',
  type_Page: 'Sida',
  type_Discussion: 'Diskussion',
  type_File: 'Fil',
  type_ExternalUrl: 'Extern länk',
  type_ExternalTool: 'Externt verktyg',
  type_SubHeader: 'Rubrik',
  type_Other: 'Objekt',

  visible: 'Synlig för studenter',
  start: 'Start',
  end: 'Slut',
  estimated: 'Uppskattad tid (timmar)',
  categories: 'Kategorier',
  chooseCategory: 'Kategori',
  chooseCategoryPrompt: 'Välj…',
  addCategory: 'Lägg till',
  addCategoryLabel: 'Lägg till kategori för {item}',
  removeCategory: 'Ta bort kategorin {name}',
  noCategories: 'Inga kategorier',
  changed: 'Ändrad {time}',
  neverChanged: 'Inte planerad ännu',
  myEstimate: 'Min uppskattning',
  myEstimateHours: 'Min uppskattning (timmar)',
  myEstimateHintTeacher: 'Syns bara för dig.',
  hours: '{n} tim',
  hoursInvalid: 'Skriv antal timmar, till exempel 1,5.',
  endBeforeStart: 'Slutdatumet ligger före startdatumet.',
  dateIncomplete: 'Skriv hela datumet.',

  saving: 'Sparar…',
  saved: 'Sparat',
  saveFailed: 'Kunde inte spara',
  announceSaved: 'Sparat: {field}',
  fieldOf: '{field}, {item}',

  studentNotYet: 'Din lärare har inte publicerat planeringen för kursen ännu. När den är klar ser du här vad du ska göra varje vecka, med datum och ungefär hur lång tid varje moment tar.',
  studentNothingVisible: 'Planeringen är publicerad, men inga aktiviteter är delade ännu. Titta in igen lite senare.',
  when: 'När',
  teacherEstimate: 'Lärarens uppskattning',
  noDates: 'Inga datum ännu',
  addToCalendar: 'Lägg till i min kalender',
  addingToCalendar: 'Lägger till…',
  addedAt: 'Tillagd {time}',
  calendarFailed: 'Det gick inte att lägga till i kalendern',
  announceAdded: 'Tillagd i din kalender: {item}',
  calendarDescription: '{module}, {course}. {url}',

  workloadHeading: 'Arbetsbelastning per vecka',
  workloadEmpty: 'Ingen aktivitet har både datum och uppskattad tid ännu, så det finns ingen arbetsbelastning att visa.',
  workloadTeacherSeries: 'Lärarens uppskattning',
  workloadOwnSeries: 'Mina uppskattningar',
  workloadOwnNote: 'Där du inte har gjort en egen uppskattning räknas lärarens.',
  workloadSummary: ({ week, hours, total, count }) =>
    `Mest att göra ${week}: ${hours} tim. Totalt ${total} tim under ${count} ${count === 1 ? 'vecka' : 'veckor'}.`,
  workloadTruncated: 'Bara de första {count} veckorna visas.',
  workloadTable: 'Visa siffrorna som tabell',
  workloadHoursAxis: 'Timmar',
  weekColumn: 'Vecka',
  weekShort: ({ week }) => `v. ${week}`,
  weekLong: ({ week }) => `v. ${week}`,
  weekHeader: ({ week, day }) => `v. ${week} (${day})`,
};

export const dictionaries = { en, sv };

// Placeholder names of a template, e.g. ['field', 'detail'].
export function placeholders(template) {
  return [...template.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
}

// t(key, params) for one language. A key missing in a dictionary shows as
// the key itself, so a gap is visible rather than blank.
export function translator(lang) {
  const dict = dictionaries[lang] ?? en;
  return function t(key, params = {}) {
    const value = dict[key];
    if (typeof value === 'function') return value(params);
    if (typeof value !== 'string') return key;
    return value.replace(/\{(\w+)\}/g, (whole, name) => (name in params ? String(params[name]) : whole));
  };
}
