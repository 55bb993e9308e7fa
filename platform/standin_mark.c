/* Kept in every stand-in library, stripped or not: the install refuses to put
 * a stand-in over a library that lacks this text, which is then the system's own. */
__attribute__((used)) static const char vesk_standin_mark[] = "veskutils platform stand-in";
