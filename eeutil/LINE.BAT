@ECHO OFF
REM LINE.BAT: the production line's two stations, for a PC with DOS, the
REM programs and PCI7E5C.EEP in the current directory.
REM   LINE PROGRAM 00:09.0   programs the EEPROM of the board at 00:09.0
REM                          (EE7E5C list shows where it is)
REM   LINE TEST              runs the production test on the first card,
REM                          with the loop-back fixture fitted
REM Both programs end with status 0 done, 1 failed, 2 nothing done.
REM IF ERRORLEVEL n holds for every status of n or more, so 2 is asked
REM before 1.  The status of the program stays the batch's status.
IF "%1"=="PROGRAM" GOTO PROGRAM
IF "%1"=="program" GOTO PROGRAM
IF "%1"=="TEST" GOTO TEST
IF "%1"=="test" GOTO TEST
ECHO usage: LINE PROGRAM BUS:DEV.FN   or   LINE TEST
GOTO END

:PROGRAM
IF "%2"=="" GOTO NOPLACE
EE7E5C pci=%2 program PCI7E5C.EEP
IF ERRORLEVEL 2 GOTO REFUSED
IF ERRORLEVEL 1 GOTO EEFAILED
ECHO LINE: PROGRAMMED.  Turn the PC off and on, then run LINE TEST.
GOTO END
:NOPLACE
ECHO usage: LINE PROGRAM BUS:DEV.FN  (EE7E5C list shows the boards)
GOTO END
:REFUSED
ECHO LINE: NOT PROGRAMMED, nothing written (above): no board there, or the
ECHO request or PCI7E5C.EEP was refused.  EE7E5C list shows the boards.
GOTO END
:EEFAILED
ECHO LINE: NOT PROGRAMMED, the board or its EEPROM failed (above).
ECHO Run LINE PROGRAM again; if it fails again the board goes to repair.
GOTO END

:TEST
TEST7E5C
IF ERRORLEVEL 2 GOTO NOCARD
IF ERRORLEVEL 1 GOTO FAILED
ECHO LINE: PASSED.
GOTO END
:NOCARD
ECHO LINE: NOTHING TESTED, no card that could be used (above).
ECHO Is the board programmed?  EE7E5C list shows every board.
GOTO END
:FAILED
ECHO LINE: FAILED, the card goes to repair.
:END
