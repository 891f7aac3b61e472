@ECHO OFF
REM LINE.BAT: the production line's two stations, for a PC with DOS, the
REM programs and PCI7E5C.EEP in the current directory.
REM   LINE PROGRAM 00:09.0   programs the EEPROM of the board at 00:09.0
REM                          (EE7E5C list shows where it is)
REM   LINE SERIAL 00:09.0    writes the serial of the board at 00:09.0 into
REM                          its EEPROM: scanned from its barcode (or typed,
REM                          then Enter) when LINE asks for it.  Before LINE
REM                          PROGRAM, so that the programming's record names
REM                          the board (the line's route check goes by it)
REM   LINE TEST              runs the production test on the first card,
REM                          with the loop-back fixture fitted
REM Both programs end with status 0 done, 1 failed, 2 nothing done.
REM IF ERRORLEVEL n holds for every status of n or more, so 2 is asked
REM before 1.  The status of the program stays the batch's status.
REM Each run goes into LINE.LOG for the line's database (line7e5c ingest):
REM between LINE7E5C marker lines, the programs' version, the station's name (SET STATION=...
REM before), DOS's date and time before and after, EE7E5C list's lines, the
REM program's report and its status.  The report goes to LINE.RUN while the
REM program runs (the screen stays quiet) and is shown when it has ended.
REM HEAD and TAIL are steps of their own: each goes back to the label that
REM LINENEXT names (a batch file cannot CALL itself on every DOS).
IF "%1"=="PROGRAM" GOTO PROGRAM
IF "%1"=="program" GOTO PROGRAM
IF "%1"=="SERIAL" GOTO SERIAL
IF "%1"=="serial" GOTO SERIAL
IF "%1"=="TEST" GOTO TEST
IF "%1"=="test" GOTO TEST
ECHO usage: LINE PROGRAM BUS:DEV.FN   or   LINE SERIAL BUS:DEV.FN   or   LINE TEST
GOTO END

:PROGRAM
IF "%2"=="" GOTO NOPLACE
ECHO LINE7E5C BEGIN PROGRAM %2 >>LINE.LOG
SET LINENEXT=PROGRUN
GOTO HEAD
:PROGRUN
EE7E5C pci=%2 program PCI7E5C.EEP > LINE.RUN
IF ERRORLEVEL 2 GOTO REFUSED
IF ERRORLEVEL 1 GOTO EEFAILED
SET LINEST=0
SET LINENEXT=PROGDONE
GOTO TAIL
:PROGDONE
ECHO LINE: PROGRAMMED.  Turn the PC off and on, then run LINE TEST.
GOTO END
:NOPLACE
ECHO usage: LINE %1 BUS:DEV.FN  (EE7E5C list shows the boards)
GOTO END
:REFUSED
SET LINEST=2
SET LINENEXT=REFUSED2
GOTO TAIL
:REFUSED2
ECHO LINE: NOT PROGRAMMED, nothing written (above): no board there, or the
ECHO request or PCI7E5C.EEP was refused.  EE7E5C list shows the boards.
GOTO END
:EEFAILED
SET LINEST=1
SET LINENEXT=EEFAILED2
GOTO TAIL
:EEFAILED2
ECHO LINE: NOT PROGRAMMED, the board or its EEPROM failed (above).
ECHO Run LINE PROGRAM again; if it fails again the board goes to repair.
GOTO END

REM The serial is asked for once the log's head is written, just before
REM EE7E5C reads it: the BIOS keeps only 15 keys that nobody reads yet, and
REM a barcode is longer.  EE7E5C's own prompt and echo go to LINE.RUN.
:SERIAL
IF "%2"=="" GOTO NOPLACE
ECHO LINE7E5C BEGIN SERIAL %2 >>LINE.LOG
SET LINENEXT=SERRUN
GOTO HEAD
:SERRUN
ECHO LINE: Scan the board's barcode now (or type its serial, then Enter).
EE7E5C pci=%2 serial > LINE.RUN
IF ERRORLEVEL 2 GOTO SERNONE
IF ERRORLEVEL 1 GOTO SERFAIL
SET LINEST=0
SET LINENEXT=SERDONE
GOTO TAIL
:SERDONE
ECHO LINE: SERIAL WRITTEN (above).  Now LINE PROGRAM %2 (it keeps the serial).
GOTO END
:SERNONE
SET LINEST=2
SET LINENEXT=SERNONE2
GOTO TAIL
:SERNONE2
ECHO LINE: NO SERIAL WRITTEN, nothing changed (above): no board there, or
ECHO the serial was refused.  Run LINE SERIAL again and scan once more.
GOTO END
:SERFAIL
SET LINEST=1
SET LINENEXT=SERFAIL2
GOTO TAIL
:SERFAIL2
ECHO LINE: SERIAL NOT WRITTEN, the board or its EEPROM failed (above).
ECHO Run LINE SERIAL again; if it fails again the board goes to repair.
GOTO END

:TEST
ECHO LINE: TESTING card[0]; the screen stays quiet until the test ends.
ECHO Press a key after 5 seconds (a key pressed sooner waits its turn).
ECHO LINE7E5C BEGIN TEST >>LINE.LOG
SET LINENEXT=TESTRUN
GOTO HEAD
:TESTRUN
TEST7E5C > LINE.RUN
IF ERRORLEVEL 2 GOTO NOCARD
IF ERRORLEVEL 1 GOTO FAILED
SET LINEST=0
SET LINENEXT=PASSED
GOTO TAIL
:PASSED
ECHO LINE: PASSED.
GOTO END
:NOCARD
SET LINEST=2
SET LINENEXT=NOCARD2
GOTO TAIL
:NOCARD2
ECHO LINE: NOTHING TESTED, no card that could be used (above).
ECHO Is the board programmed?  EE7E5C list shows every board.
GOTO END
:FAILED
SET LINEST=1
SET LINENEXT=FAILED2
GOTO TAIL
:FAILED2
ECHO LINE: FAILED, the card goes to repair.
GOTO END

REM Before a run: the programs' version, the station, the date and time,
REM the boards.  The version is the one the programs beside it were built as.
:HEAD
ECHO LINE7E5C VERSION 2.0.0 >>LINE.LOG
ECHO LINE7E5C STATION %STATION% >>LINE.LOG
ECHO.|DATE >>LINE.LOG
ECHO.|TIME >>LINE.LOG
ECHO LINE7E5C LIST >>LINE.LOG
EE7E5C list >>LINE.LOG
ECHO LINE7E5C REPORT >>LINE.LOG
GOTO %LINENEXT%
REM After it: the report on the screen and in the log, the status, the time.
:TAIL
TYPE LINE.RUN
TYPE LINE.RUN >>LINE.LOG
ECHO LINE7E5C STATUS %LINEST% >>LINE.LOG
ECHO.|DATE >>LINE.LOG
ECHO.|TIME >>LINE.LOG
ECHO LINE7E5C END >>LINE.LOG
GOTO %LINENEXT%
:END
SET LINENEXT=
SET LINEST=
