/* The native bridge between the server side and the document window.
 * Strings crossing it are NUL-terminated UTF-8 in memory of the system allocator (malloc/free). */
#ifndef DAZUVURAR_BRIDGE_H
#define DAZUVURAR_BRIDGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The product whose window is shown: its names, NUL-terminated UTF-8, valid during runDocsWindow. */
struct DocsProduct {
  const char* id;           /* reverse-DNS application id: icon name, application id */
  const char* name;         /* display name: the window's title and the application's name */
  const char* dataFolder;   /* relative folder under the per-user configuration directory */
  const char* packageName;  /* package and command name: program name, window class, web data folders */
};

/* The reader's first preferred language, such as "en-US", or "" when the system names none.
 * A fresh copy per call; the caller releases it with free(). */
char* docsSystemLanguage(void);

/* Runs the native application of `product` with the document window showing `url`, on the calling
 * thread, which must be the process's main thread; returns when the application loop returns. The
 * caller keeps ownership of `url` and `product`, and the native side keeps no reference to either
 * after returning. */
void runDocsWindow(const char* url, const struct DocsProduct* product);

#ifdef __cplusplus
}
#endif

#endif
